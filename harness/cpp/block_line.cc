/*
 * Turns the sampler's block lines back into numbers: one regular expression must match the whole
 * line, and a failed test's name must also be one the health tests know.
 */
#include "block_line.h"

#include <regex>
#include <sstream>

#include "health_tests.h"

namespace {

// Whether name is one of the health tests' names.
bool names_a_health_test(const std::string& name) {
  // Starts at 1, so value 0 is never accepted as a failed test's name.
  for (int t = 1; t <= static_cast<int>(kLastHealthTest); ++t)
    if (name == health_test_name(static_cast<health_test>(t))) return true;
  return false;
}

}  // namespace

bool parse_block_line(const std::string& line, block_line* parsed) {
  static const std::regex form(
      R"(block (\d+): estimate (\d+) bits, health (passed|failed \(([a-z ]+)\)), )"
      R"(credit (\d+) bits, (\d+\.\d{3}) s, (\d+) pairs, (\d+) discarded, )"
      R"(ones ([01]\.\d{3}), repeats ([01]\.\d{3}), most common value ([01]\.\d{3}) bits a bit, )"
      R"(Markov ([01]\.\d{3}) bits a bit)");
  // For "failed (x y)", m[3] is that whole text and m[4] just "x y"; after "passed", m[4] is
  // unmatched and the name check is skipped.
  std::smatch m;
  if (!std::regex_match(line, m, form) || (m[4].matched && !names_a_health_test(m[4])))
    return false;
  *parsed = {std::stoi(m[1]),  std::stoi(m[2]),  m[3],            std::stoi(m[5]),
             std::stod(m[6]),  std::stol(m[7]),  std::stol(m[8]),  std::stod(m[9]),
             std::stod(m[10]), std::stod(m[11]), std::stod(m[12])};
  return true;
}

std::vector<block_line> block_lines(const std::string& standard_error) {
  std::vector<block_line> blocks;
  std::istringstream lines(standard_error);
  // Reused for each line: a successful parse overwrites every field, so nothing carries over.
  block_line block;
  for (std::string line; std::getline(lines, line);)
    if (parse_block_line(line, &block)) blocks.push_back(block);
  return blocks;
}
