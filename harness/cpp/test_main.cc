// The main of every test program: before anything else, and before any
// thread, the program moves into a PID namespace of its own, so that every
// process a test starts ends with the program, also when CTest's time limit
// kills it (contained_in_own_pid_namespace, launch.h).

#include <gtest/gtest.h>

#include "launch.h"

int main(int argc, char** argv) {
  contained_in_own_pid_namespace();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
