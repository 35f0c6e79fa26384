#!/bin/sh
# Runs the daemon inside the sandbox of its systemd unit, rebuilt without
# systemd, and shows that the sandbox leaves it what it needs:
#   - a private mount, network, IPC and host-name namespace (PrivateMounts=,
#     PrivateNetwork=, PrivateIPC=, ProtectHostname=);
#   - a /dev of its own with only the null device, the random device, the
#     latency device where this kernel has one (BindPaths=) and the /dev/log
#     link (PrivateDevices=), the random device being the urandom device,
#     which is writable at any time, so that the wait returns;
#   - every mount read-only (ProtectSystem=strict and the Protect*= options);
#   - root with CAP_SYS_ADMIN as the only capability, no new privileges
#     (CapabilityBoundingSet=, NoNewPrivileges=).
# In it the daemon must open the device and hand a block over, and a fatal
# error must reach a syslog socket at /dev/log. Every system call it makes
# meanwhile must pass the unit's SystemCallFilter=. The sandbox and all in it
# run against the stand-in pool (STAND_IN, quorvend-pool-stand-in), which
# answers every entropy request: none reaches this machine's kernel. The
# check runs in a PID namespace of its own, so that nothing it starts
# outlives it, also when CTest's time limit kills it.
#   sandbox_test.sh UNIT DAEMON STAND_IN
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no namespaces, or a
# tool missing).
set -u
unit=$1
daemon=$2
stand_in=$3

. "$(dirname "$0")/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root to build namespaces and device nodes"
for tool in unshare setpriv strace socat systemd-analyze; do
  command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
done
if ! unshare --mount true 2>/dev/null; then
  mountpoint -q / || skip "/ is not a mount point (a chroot?): mount --bind DIR DIR before chroot DIR"
  skip "no private mount namespace can be made here"
fi
# Process 1 of the namespace is this script; unshare, which CTest sees,
# kills it when it is killed itself (--kill-child), and the kernel ends every
# other process of the namespace with it.
if [ "$$" != 1 ]; then
  exec unshare --pid --fork --kill-child --mount-proc sh "$0" "$@"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
# The latency device's numbers, in hexadecimal, if this kernel has one.
latency=$(stat -c '%t %T' /dev/cpu_dma_latency 2>/dev/null)
listener=
# A daemon left over by a failed check ends with the namespace.
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The sandbox, against the stand-in pool, which writes its records to $2.
# Its own output files are opened here, outside, so that they stay writable
# when everything inside turns read-only. $1 names the device set-up, the
# rest is the command to run in it.
in_sandbox() {
  device=$1
  records=$2
  shift 2
  "$stand_in" "$records" unshare --mount --net --ipc --uts --propagation private -- sh -c '
    set -e
    device=$1 work=$2 latency=$3
    shift 3
    awk "{ print \$5 }" /proc/self/mountinfo | while read -r point; do
      mount -o remount,bind,ro "$point" || exit 1
    done
    mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs /dev
    mknod -m 0666 /dev/null c 1 3
    if [ "$device" = urandom_as_random ]; then mknod -m 0666 /dev/random c 1 9; fi
    if [ -n "$latency" ]; then
      mknod -m 0600 /dev/cpu_dma_latency c $((0x${latency% *})) $((0x${latency#* }))
    fi
    ln -s "$work/log" /dev/log
    mount -o remount,bind,ro /dev
    if touch "$work/probe" 2>/dev/null; then
      echo "the sandbox is writable" >&2
      exit 99
    fi
    exec setpriv --bounding-set=-all,+sys_admin --inh-caps=-all --no-new-privs -- "$@"
  ' sandbox "$device" "$work" "$latency" "$@"
}

# --- A block is handed over ----------------------------------------------
# strace, a child of the sandbox's last exec, writes through the descriptor
# opened out here; -f follows the daemon into its background process.
in_sandbox urandom_as_random "$work/records" \
  strace -f -qq -o /proc/self/fd/3 -- "$daemon" \
  >"$work/stdout" 2>"$work/stderr" 3>"$work/trace" &
sandbox_pid=$!

# RNDADDENTROPY, whose direction bits are MIPS's or everyone else's.
handoff='code=0x[48]0085203 '
credit=
waited=0
while [ -z "$credit" ] && [ $waited -lt 2400 ]; do
  # The first request of any kind: one that is not RNDADDENTROPY fails below.
  credit=$(head -n 1 "$work/records" 2>/dev/null)
  if [ -z "$credit" ]; then
    # The stand-in ends when the daemon does.
    kill -0 $sandbox_pid 2>/dev/null || break
    sleep 0.1
    waited=$((waited + 1))
  fi
done
# The daemon's background process is the one that made the request.
background=$(echo "$credit" | sed -n 's/^pid=\([0-9]*\) .*/\1/p')
if [ -n "$background" ]; then
  kill "$background" 2>/dev/null
fi
wait $sandbox_pid 2>/dev/null

case "$credit" in
  *"code="*) expr "$credit" : "pid=[0-9]* $handoff" >/dev/null ||
               fail "the first request was not RNDADDENTROPY: $credit" ;;
esac
case "$credit" in
  *" entropy_count=0 "*) fail "the block was credited 0: $credit";;
  *" entropy_count="[1-9]*" buf_size=2500 payload=2500 answer=0") echo "ok: the pool took a block from the sandbox: $credit";;
  "") fail "no RNDADDENTROPY request (within 240 s, or before the daemon ended)"; tail -n 20 "$work/trace"; cat "$work/stderr";;
  *) fail "the block was not handed over whole: $credit";;
esac
others=$(grep -v "$handoff" "$work/records")
[ -z "$others" ] || fail "entropy requests other than RNDADDENTROPY: $others"
# Where the kernel has no latency device, one line says so; a busy machine
# can make a block's bits fail a bit test; nothing else may be written.
if [ -n "$latency" ]; then refusal=; else refusal="Failed to open /dev/cpu_dma_latency: 2"; fi
others=$(grep -v -x -e 'health test failed: bit repetition count; this block is credited 0 bits' \
  -e 'health test failed: bit adaptive proportion; this block is credited 0 bits' "$work/stderr")
if [ "$others" != "$refusal" ]; then
  fail "standard error was not ${refusal:-empty} (beside bit tests' lines):"; cat "$work/stderr"
fi
grep -Eq '"/dev/cpu_dma_latency", O_WRONLY[|A-Z_]*\) = [0-9]' "$work/trace" ||
  [ -z "$latency" ] || fail "the latency device was not opened"
grep -q '^quorvend v0.3, ' "$work/stdout" || fail "no banner on standard output"

# Every system call made by the daemon, from its exec on, in both of its
# processes, against the filter the unit sets up: the first
# SystemCallFilter= line is an allow list, ~ lines take calls away.
expand() {
  for item in "$@"; do
    case "$item" in
      @*) expand $(systemd-analyze syscall-filter --no-pager "$item" |
                   sed -n '2,$ { /^ *#/d; s/^ *//p }') ;;
      *) echo "$item" ;;
    esac
  done
}
sed -n 's/^SystemCallFilter=//p' "$unit" | {
  allowed="$work/allowed"
  : >"$allowed"
  while read -r line; do
    case "$line" in
      "~"*) expand ${line#\~} | sort -u >"$work/denied"
            sort -u "$allowed" | comm -23 - "$work/denied" >"$work/kept"
            mv "$work/kept" "$allowed" ;;
      *) expand $line >>"$allowed" ;;
    esac
  done
  sort -u -o "$allowed" "$allowed"
}
# Calls of the daemon: lines after its own execve, of that process and of
# the background process it forks.
awk -v daemon="$daemon" '
  $2 ~ "^execve\\(\"" daemon "\"" && / = 0$/ { traced[$1] = 1; next }
  # A call that another process interrupts is split into an "<unfinished
  # ...>" line and a "<... NAME resumed>" line, which carries the result.
  traced[$1] && $2 == "<..." && $3 ~ /^(clone|clone3|fork|vfork)$/ && match($0, /= [0-9]+$/) {
    traced[substr($0, RSTART + 2)] = 1
    next
  }
  traced[$1] && match($0, /^[0-9]+ +[a-z0-9_]+\(/) {
    call = $2; sub(/\(.*/, "", call); print call
    if (call ~ /^(clone|clone3|fork|vfork)$/ && match($0, /= [0-9]+$/))
      traced[substr($0, RSTART + 2)] = 1
  }
' "$work/trace" | sort -u >"$work/used"
if [ ! -s "$work/used" ]; then
  fail "no system calls of the daemon found in the trace"
elif outside=$(comm -23 "$work/used" "$work/allowed") && [ -n "$outside" ]; then
  fail "system calls outside the unit's filter: $(echo $outside)"
else
  echo "ok: all $(wc -l <"$work/used") system calls the daemon made pass the unit's filter: $(echo $(cat "$work/used"))"
fi

# --- A fatal error reaches syslog -----------------------------------------
# Without a random device the open fails, which is fatal and logged.
socat -u UNIX-RECV:"$work/log" OPEN:"$work/syslog",creat,append &
listener=$!
for _ in $(seq 50); do [ -S "$work/log" ] && break; sleep 0.1; done
in_sandbox missing "$work/records-missing" "$daemon" >"$work/stdout" 2>"$work/stderr"
status=$?
[ ! -s "$work/records-missing" ] || fail "entropy requests without a device: $(cat "$work/records-missing")"
# The foreground has detached; the background process ends on its own.
for _ in $(seq 100); do grep -q 'failed to open RANDOM device' "$work/syslog" 2>/dev/null && break; sleep 0.1; done
[ $status -eq 0 ] || fail "the foreground ended with $status"
expected="Failed to open /dev/random: 2
failed to open RANDOM device: errno=2 (if applicable) -> No such file or directory"
[ "$(cat "$work/stderr")" = "$expected" ] || { fail "standard error:"; cat "$work/stderr"; }
if grep -q "^<11>quorvend: 'failed to open RANDOM device': No such file or directory" "$work/syslog"; then
  echo "ok: the fatal error reached /dev/log from the sandbox: $(cat "$work/syslog")"
else
  fail "no syslog line at /dev/log:"; cat "$work/syslog" 2>/dev/null
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "sandbox checks passed"
