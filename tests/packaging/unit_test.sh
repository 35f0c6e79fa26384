#!/bin/sh
# Checks the systemd unit without a running systemd: it verifies, its
# exposure figure is printed, and none of its directives takes away what the
# daemon needs (device, capability, syslog socket, system calls) or tracks the
# wrong process.
#   unit_test.sh UNIT DAEMON
# Exit status: 0 passed, 1 failed, 77 skipped (no systemd-analyze).
set -u
unit=$1
daemon=$2

. "$(dirname "$0")/skip.sh"
command -v systemd-analyze >/dev/null 2>&1 ||
  skip "systemd-analyze is not installed (Debian package systemd)"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The same unit, but starting the daemon just built, so that verify can
# check that the command exists and is executable.
sed "s|^ExecStart=.*|ExecStart=$daemon|" "$unit" >"$work/quorvend.service"

if systemd-analyze verify --man=no "$work/quorvend.service" >"$work/verify" 2>&1 &&
   ! grep -q . "$work/verify"; then
  echo "ok: systemd-analyze verify"
else
  fail "systemd-analyze verify:"; cat "$work/verify"
fi

# The figure depends on the systemd version that judges it; it is printed,
# and it must stay at 1.0 or below.
systemd-analyze security --offline=true "$work/quorvend.service" >"$work/security" 2>&1
grep -v '^✓' "$work/security"
exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$work/security")
if [ -z "$exposure" ]; then
  fail "no exposure figure from systemd-analyze security"
elif awk -v e="$exposure" 'BEGIN { exit !(e <= 1.0) }'; then
  echo "ok: exposure $exposure, at most 1.0"
else
  fail "exposure $exposure is above 1.0"
fi

# Directive values, last assignment wins; list-valued ones are joined.
value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
values() { sed -n "s/^$1=//p" "$unit" | tr '\n' ' '; }

# Each row: what must hold, as a shell condition, and why.
check() {
  if eval "$1"; then echo "ok: $2"; else fail "$2"; fi
}
check '[ "$(value Type)" = forking ]' \
  "Type=forking: the daemon detaches itself and the foreground exits at once"
check '[ -z "$(value PIDFile)" ]' \
  "no PIDFile=: the daemon writes none, systemd must guess the main process"
check '[ "$(value GuessMainPID)" != no ]' \
  "GuessMainPID= not off: the background process is the main process"
check 'value ExecStart | grep -Eq "^/[^ ]*/quorvend$"' \
  "ExecStart= runs the daemon by absolute path, without arguments"
check '[ "$(value DefaultDependencies)" = no ] && ! values Before | grep -qw sysinit.target' \
  "early boot: no default dependencies; sysinit.target does not wait for the sandbox set-up"
check 'values After | grep -qw systemd-tmpfiles-setup.service' \
  "the private /dev is set up after systemd-tmpfiles-setup has emptied /tmp"
check 'values After | grep -qw systemd-random-seed.service' \
  "on a first boot the kernel seeds itself in systemd-random-seed before the daemon competes"
check 'values Conflicts | grep -qw shutdown.target && values Before | grep -qw shutdown.target' \
  "stopped at shutdown"
check 'values WantedBy | grep -qw sysinit.target' "started by sysinit.target"
check 'values CapabilityBoundingSet | grep -qw CAP_SYS_ADMIN && ! values CapabilityBoundingSet | grep -q "~"' \
  "CAP_SYS_ADMIN stays in the bounding set: RNDADDENTROPY needs it"
check '[ -z "$(value AmbientCapabilities)$(value User)$(value DynamicUser)" ] || values AmbientCapabilities | grep -qw CAP_SYS_ADMIN' \
  "a user other than root would need CAP_SYS_ADMIN as an ambient capability"
check '! value PrivateUsers | grep -Eq "^(yes|true|1|on)$"' \
  "no PrivateUsers=: capabilities in a user namespace do not count for the kernel's pool"
check 'case "$(value DevicePolicy)" in strict|closed) values DeviceAllow | grep -Eq "/dev/random r?w";; *) true;; esac' \
  "a device policy lets /dev/random be written"
check 'case "$(value DevicePolicy)" in strict|closed) values DeviceAllow | grep -Eq "/dev/cpu_dma_latency r?w";; *) true;; esac' \
  "a device policy lets /dev/cpu_dma_latency be written: the processors stay out of deep idle while a block is collected"
check '[ "$(value PrivateDevices)" != yes ] || values BindPaths | grep -Eq "(^| )-?/dev/cpu_dma_latency( |$)"' \
  "a private /dev has the latency device bound in, where the kernel has one"
check '! values "\(InaccessiblePaths\|TemporaryFileSystem\|BindPaths\|BindReadOnlyPaths\)" | grep -Eq "(^| |-)/dev(/random|/log)?( |:|$)|/run/systemd/journal"' \
  "/dev/random and /dev/log are not hidden or replaced"
check 'r=$(values RestrictAddressFamilies); [ -z "$r" ] || { echo "$r" | grep -qw AF_UNIX && ! echo "$r" | grep -q "~"; }' \
  "AF_UNIX is allowed: syslog is a local datagram socket"
check '[ -z "$(value RootDirectory)$(value RootImage)" ]' \
  "no RootDirectory=/RootImage=: the daemon is installed in the host's tree"
check 'case "$(value Restart)" in always|on-success) false;; *) true;; esac' \
  "no restart after exit status 0: a kernel that refused one block refuses the next"
check 'values SystemCallArchitectures | grep -qw native' "native system calls only"
check '[ -n "$(value SystemCallFilter)" ]' "a system-call filter is set"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
