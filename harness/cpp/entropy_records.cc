/*
 * Goes through a trace line by line, keeps the lines that name RNDADDENTROPY and carry an answer,
 * and cuts each into a record by plain text search. A missing number becomes -1 and a missing
 * buffer an empty payload, so the record is still kept.
 */
#include "entropy_records.h"

#include <cstdlib>
#include <sstream>

namespace {

// The number after "key=", or -1.
int field(const std::string& line, const std::string& key) {
  const auto at = line.find(key + "=");
  // atoi stops at the first character after the digits, so "entropy_count=256, " gives 256.
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 1);
}

// The bytes of buf="\x..\x..", which strace writes with -xx.
std::vector<unsigned char> payload_of(const std::string& line) {
  std::vector<unsigned char> bytes;
  const auto start = line.find("buf=\"");
  if (start == std::string::npos) return bytes;
  // Each byte takes four characters: \x1f\x8b" gives 0x1f and 0x8b, then the closing quote ends
  // the loop.
  for (size_t i = start + 5; i + 3 < line.size() && line.compare(i, 2, "\\x") == 0; i += 4)
    bytes.push_back(static_cast<unsigned char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

std::vector<entropy_record> entropy_records(const std::string& trace) {
  std::vector<entropy_record> records;
  std::istringstream lines(trace);
  const std::string answered = "}) = ";
  for (std::string line; std::getline(lines, line);) {
    const auto answer_at = line.rfind(answered);
    if (line.find("RNDADDENTROPY") == std::string::npos || answer_at == std::string::npos)
      continue;
    entropy_record record;
    record.pid = std::atoi(line.c_str());
    record.entropy_count = field(line, "entropy_count");
    record.buf_size = field(line, "buf_size");
    record.payload = payload_of(line);
    record.answer = line.substr(answer_at + answered.size());
    record.line = line;
    records.push_back(std::move(record));
  }
  return records;
}
