// quorvend-pool-stand-in RECORDS COMMAND [ARGUMENT...]: runs COMMAND, and
// everything it starts, against the stand-in pool (pool_stand_in.h), for a
// test written in shell. No entropy request of theirs reaches this
// machine's kernel; each is answered by the pool, which takes every block,
// and written to RECORDS once answered, one line each:
//   pid=PID code=0xCODE entropy_count=N buf_size=N payload=N answer=ERRNO
// (payload the number of bytes read; answer 0 or the error number). Ends
// when COMMAND has ended and no process it started is left to make a
// request, with COMMAND's exit status (125 when it cannot start, 128 + N
// when killed by signal N).

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "launch.h"
#include "pool_stand_in.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: quorvend-pool-stand-in RECORDS COMMAND [ARGUMENT...]\n");
    return 2;
  }
  FILE* records = fopen(argv[1], "w");
  if (records == nullptr) {
    perror(argv[1]);
    return 125;
  }
  entropy_pool_stand_in pool;
  if (!pool.ready()) {
    fprintf(stderr, "quorvend-pool-stand-in: the pool cannot be set up\n");
    return 125;
  }
  const std::vector<std::string> command(argv + 2, argv + argc);
  const pid_t child = start_child({}, [&]() -> int {
    if (!pool.intercept_in_child()) return 125;
    exec_program(command);
  });
  if (child == -1) return 125;
  size_t written = 0;
  int status = -1;
  for (;;) {
    const std::vector<pool_request> requests = pool.requests();
    for (; written < requests.size(); ++written) {
      const pool_request& r = requests[written];
      fprintf(records, "pid=%d code=0x%lx entropy_count=%d buf_size=%d payload=%zu answer=%d\n",
              r.pid, r.code, r.entropy_count, r.buf_size, r.payload.size(), r.answer);
    }
    fflush(records);
    if (status == -1) {
      int ended = 0;
      if (waitpid(child, &ended, WNOHANG) == child) status = ended;
    }
    if (status != -1 && !pool.listening()) break;
    usleep(50 * 1000);
  }
  fclose(records);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
