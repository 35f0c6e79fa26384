#ifndef QUORVEND_RECORDED_TRACES_H
#define QUORVEND_RECORDED_TRACES_H

// The recorded traces of real clocks in tests/data/noise-traces (its
// README says where and how each was taken) and what each is known to
// show, for every test that replays them: the health tests themselves and
// the trace checker.

#include <ostream>
#include <string>
#include <vector>

struct recorded_trace {
  const char* name;        // the file is NAME.txt.gz
  bool intervals_healthy;  // no interval test alarms on it
  bool bits_healthy;       // no bit test alarms on the bits its pairs keep
};

inline const std::vector<recorded_trace>& recorded_traces() {
  static const std::vector<recorded_trace> traces = {
      {"native-quiet", true, true},
      // The healthy one that comes closest to the interval cutoffs (runs up
      // to 41, a window's first value up to 410 times).
      {"native-loaded", true, true},
      // Recorded with the fraction the loop measured, so that the bits are
      // exactly the loop's: one busy loop on the sampler's own core; all 15
      // cores busy (runs of up to 96 bits, 7 of 8 blocks failed live); a
      // machine shared with other work (load 8 to 11 of 15), one run of
      // exactly 35.
      {"native-one-core-shared", true, true},
      {"native-busy-all-cores", true, false},
      {"native-shared-machine", true, false},
      // Runs of 44 bits: the first sleep of a pair the longer one, pair
      // after pair, while the host was shared.
      {"native-shared-host", true, false},
      {"guest-default", true, true},
      {"guest-hpet", true, true},
      {"guest-acpi_pm", true, true},
      {"guest-nohz-off", true, true},
      // 45.6 % ones, and a window whose first bit fills 629 of its 1024:
      // biased, but healthy.
      {"guest-highres-off", true, true},
      // jiffies: 4000 us throughout, every interval test alarms; it keeps
      // (almost) no bits.
      {"guest-jiffies", false, true},
      {"guest-jiffies-lowres", false, true},
      // refined-jiffies: 4000 and 4001 us in a 3:1 rhythm, never a
      // microsecond of jitter beyond; of every two pairs one is equal and
      // the other keeps the same bit for thousands of pairs.
      {"guest-no-hw-clock", false, false},
  };
  return traces;
}

// GoogleTest's name for a case in its messages.
inline void PrintTo(const recorded_trace& trace, std::ostream* os) { *os << trace.name; }

// A test's name for the trace: its name with '_' for '-'.
inline std::string recorded_trace_test_name(const recorded_trace& trace) {
  std::string name = trace.name;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

#endif
