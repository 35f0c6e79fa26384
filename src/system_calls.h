#ifndef QUORVEND_SYSTEM_CALLS_H
#define QUORVEND_SYSTEM_CALLS_H

#include <cstddef>
#include <sys/time.h>

// The two calls whose failure a real machine will not produce on demand: a
// clock read that fails and an allocation that fails. Everything else the
// daemon asks of the system (the device, the wait, the request, the detach)
// is exercised for real by the tests. Tests swap an entry and restore it.
struct system_call_table {
  int (*read_wall_clock)(timeval* now);
  void* (*allocate)(size_t size);
};

extern system_call_table system_calls;

#endif
