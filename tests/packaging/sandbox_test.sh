#!/bin/sh
# Runs the daemon inside the sandbox of its systemd unit, rebuilt without
# systemd, and shows that the sandbox leaves it what it needs:
#   - a private mount, network, IPC and host-name namespace (PrivateMounts=,
#     PrivateNetwork=, PrivateIPC=, ProtectHostname=);
#   - a /dev of its own with only the null device, the random device, the
#     latency device where this kernel has one (BindPaths=) and the /dev/log
#     link (PrivateDevices=), the random device being the urandom device,
#     which is writable at any time, so that the wait returns and the real
#     kernel judges the request;
#   - every mount read-only (ProtectSystem=strict and the Protect*= options);
#   - root with CAP_SYS_ADMIN as the only capability, no new privileges
#     (CapabilityBoundingSet=, NoNewPrivileges=).
# In it the daemon must open the device and have a block credited, and a
# fatal error must reach a syslog socket at /dev/log. Every system call it
# makes meanwhile must pass the unit's SystemCallFilter=.
#   sandbox_test.sh UNIT DAEMON
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no namespaces, or a
# tool missing).
set -u
unit=$1
daemon=$2

. "$(dirname "$0")/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "needs root to build namespaces and device nodes"
for tool in unshare setpriv strace socat systemd-analyze; do
  command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
done
if ! unshare --mount true 2>/dev/null; then
  mountpoint -q / || skip "/ is not a mount point (a chroot?): mount --bind DIR DIR before chroot DIR"
  skip "no private mount namespace can be made here"
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
# The latency device's numbers, in hexadecimal, if this kernel has one.
latency=$(stat -c '%t %T' /dev/cpu_dma_latency 2>/dev/null)
listener=
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null
  # A daemon left over by a failed check: any traced process still running
  # the binary.
  for pid in $(awk '{ print $1 }' "$work/trace" 2>/dev/null | sort -u); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$daemon" ] && kill -9 "$pid"
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The sandbox. Its own output files are opened here, outside, so that they
# stay writable when everything inside turns read-only. $1 names the device
# set-up, the rest is the command to run in it.
in_sandbox() {
  device=$1
  shift
  unshare --mount --net --ipc --uts --propagation private -- sh -c '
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

# --- A block is credited --------------------------------------------------
# strace, a child of the sandbox's last exec, writes through the descriptor
# opened out here; -f follows the daemon into its background process.
in_sandbox urandom_as_random \
  strace -f -qq -o /proc/self/fd/3 -e verbose=ioctl -- "$daemon" \
  >"$work/stdout" 2>"$work/stderr" 3>"$work/trace" &
sandbox_pid=$!

credit=
waited=0
while [ -z "$credit" ] && [ $waited -lt 2400 ]; do
  credit=$(grep 'ioctl(.*RNDADDENTROPY.*) = ' "$work/trace" 2>/dev/null | head -n 1)
  if [ -z "$credit" ]; then
    # The sandbox's last exec is strace, which ends when the daemon does.
    kill -0 $sandbox_pid 2>/dev/null || break
    sleep 0.1
    waited=$((waited + 1))
  fi
done
# The daemon's background process is the traced process that issued it.
background=${credit%% *}
if [ -n "$credit" ]; then
  kill "$background" 2>/dev/null
fi
wait $sandbox_pid 2>/dev/null

case "$credit" in
  *"buf_size=2500"*"}) = 0") echo "ok: a block was credited in the sandbox: ${credit%%, buf=*} ...";;
  "") fail "no RNDADDENTROPY request (within 240 s, or before the daemon ended)"; tail -n 20 "$work/trace"; cat "$work/stderr";;
  *) fail "the kernel refused the block: $(echo "$credit" | tail -c 100)";;
esac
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
in_sandbox missing "$daemon" >"$work/stdout" 2>"$work/stderr"
status=$?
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
