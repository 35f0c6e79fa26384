#ifndef QUORVEND_CREDITING_PRIVILEGE_H
#define QUORVEND_CREDITING_PRIVILEGE_H

// Whether this process holds CAP_SYS_ADMIN in its effective set, which the
// kernel demands for crediting entropy. Returns 1 or 0, or -1 with errno set
// when the kernel does not say.
int holds_crediting_capability();

// Writes one line on standard error when this process is known to lack the
// capability: the daemon still starts, but the kernel will refuse its first
// block, which ends it, and until then it waits with nothing said. Called
// before detaching, so that the line reaches the terminal it was started
// from. Silent when the kernel does not say.
void warn_without_crediting_capability();

#endif
