#ifndef QUORVEND_ENTROPY_RECORDS_H
#define QUORVEND_ENTROPY_RECORDS_H

// The RNDADDENTROPY requests of a trace that strace wrote with
// tracer_of_records's options (real_daemon.h): each record as the kernel
// received it, and the kernel's answer. strace decodes it outside the
// daemon's code, so a test that reads it does not trust the daemon's own
// account of what it handed over.

#include <string>
#include <sys/types.h>
#include <vector>

struct entropy_record {
  pid_t pid = -1;           // the process that made the request
  int entropy_count = -1;   // the credit it asked for, -1 when not shown
  int buf_size = -1;        // -1 when not shown
  std::vector<unsigned char> payload;  // the bytes, when strace shows them in hex
  std::string answer;       // after "}) = ": "0", or "-1 EPERM (...)"
  std::string line;         // the whole line, for messages
};

// The complete requests of the trace's text, in order; a request strace has
// not finished writing is left out.
std::vector<entropy_record> entropy_records(const std::string& trace);

#endif
