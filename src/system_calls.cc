/*
 * Points the swappable call table at the real functions.
 */
#include "system_calls.h"

#include <cstdlib>

namespace {

// Adapts two-argument gettimeofday to the table's one-argument entry.
int read_real_wall_clock(timeval* now) { return gettimeofday(now, nullptr); }

}  // namespace

system_call_table system_calls = {read_real_wall_clock, std::malloc};
