#ifndef QUORVEND_BLOCK_LINE_H
#define QUORVEND_BLOCK_LINE_H

// The line the sampler writes to standard error for each block it writes
// (quorvend-sample(1)):
//   block N: estimate E bits, health passed, credit C bits, S.SSS s, P pairs, D discarded,
//     ones O.OOO, repeats R.RRR, most common value M.MMM bits a bit, Markov K.KKK bits a bit
//   block N: estimate E bits, health failed (TEST), credit 0 bits, ... (the same)
// on one line. TEST is one of the health tests' names (health_test_name). A
// shell script that cannot call this parser matches the same form
// (tests/cross/).

#include <string>
#include <vector>

struct block_line {
  int number = 0;
  int estimate = 0;
  std::string health;  // "passed" or "failed (TEST)"
  int credit = 0;
  double seconds = 0;
  long pairs = 0;
  long discarded = 0;
  // The kept bits' shares of ones and of bits equal to the one before, and
  // SP 800-90B's most-common-value and Markov estimates of them, in bits a bit.
  double ones = 0;
  double repeats = 0;
  double most_common_value = 0;
  double markov = 0;
  bool passed() const { return health == "passed"; }
};

// Parses one line, without its newline; false, with *parsed untouched, when
// it is not of that form.
bool parse_block_line(const std::string& line, block_line* parsed);

// The block lines of a run's standard error, in order; its other lines are
// passed over.
std::vector<block_line> block_lines(const std::string& standard_error);

#endif
