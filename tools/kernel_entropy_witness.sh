#!/bin/sh
# The kernel's own witness that a command, and everything it starts, sends
# this machine's random driver no request: perf records the kernel's
# syscalls:sys_enter_ioctl trace point for the command's whole process tree,
# across the PID namespaces the test programs make, and every ioctl whose
# request is of the driver's type ('R', 0x52: RNDADDENTROPY, RNDADDTOENTCNT,
# RNDGETENTCNT, RNDZAPENTCNT, RNDCLEARPOOL, RNDRESEEDCRNG and any other) is
# listed. The trace point fires only for a call that the kernel goes on to
# run: one that the tests' stand-in pool answers (seccomp user notification)
# never reaches it, and is not seen. First a control sends one such request
# (RNDGETENTCNT, to the null device, which answers ENOTTY and has no pool),
# which the witness must see.
#   tools/kernel_entropy_witness.sh COMMAND [ARGUMENT...]
# for instance, from the source tree: tools/kernel_entropy_witness.sh ctest --test-dir build
# Exit status: 0 none sent, 1 requests sent (or the control unseen), 2 the
# command failed, 77 perf or its trace points are not available here.
set -u
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }
skip() {
  if [ "${QUORVEND_NO_SKIP:-}" = 1 ]; then echo "FAIL: cannot run: $*"; exit 1; fi
  echo "SKIP: $*"; exit 77
}
command -v perf >/dev/null 2>&1 || skip "perf is not installed (Debian package linux-perf)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Records the driver's requests of "$@" in $1, and lists them in $1.list,
# one line each: process name, pid, descriptor, request code. The filter
# keeps the calls whose code has any of the type's bits; the rest is picked
# here. The command's own output goes where this script's goes.
requests_of() {
  data=$1
  shift
  perf record -q -o "$data" -e syscalls:sys_enter_ioctl --filter 'cmd & 0x5200' -- "$@"
  status=$?
  perf script -i "$data" -F comm,pid,trace 2>"$data.errors" | awk '
    { for (i = 1; i <= NF; ++i) if ($i == "cmd:") code = $(i + 1); sub(/,$/, "", code) }
    substr(code, length(code) - 3, 2) == "52" { print }' >"$data.list"
  return $status
}

requests_of "$work/control" python3 -c '
import fcntl, os
fd = os.open("/dev/null", os.O_RDONLY)
try:
    fcntl.ioctl(fd, 0x80045200, bytearray(4))  # RNDGETENTCNT
except OSError:
    pass
' >"$work/control.out" 2>&1
control=$(cat "$work/control.list" "$work/control.out" "$work/control.errors" 2>/dev/null)
case "$control" in
  *0x80045200*) echo "ok: control: the request sent to the null device is seen:" \
                  $(cat "$work/control.list") ;;
  *perf_event_paranoid*|*"No permissions"*|*"not found"*|*"event syntax"*) skip "perf cannot record the trace point here: $control" ;;
  *) echo "FAIL: control: the request sent to the null device went unseen: $control"; exit 1 ;;
esac

requests_of "$work/command" "$@"
status=$?
seen=$(cat "$work/command.list")
if [ -n "$seen" ]; then
  echo "FAIL: requests of the random driver's type reached the kernel:"
  echo "$seen"
  exit 1
fi
echo "ok: no request of the random driver's type reached the kernel"
[ $status -eq 0 ] || { echo "FAIL: the command failed with status $status"; exit 2; }
