#!/bin/sh
# Runs a cross-built static daemon and sampler under qemu's user-mode
# emulator, on the build machine's kernel: the sampler writes one 2500-byte
# block; the daemon prints its banner, detaches, finds the device writable,
# collects a block and hands it over with the request code given here.
#
# The daemon runs unprivileged, in a private mount namespace with
# /dev/urandom bound over /dev/random (the real device never turns writable
# again once the kernel is seeded), so no block is ever credited. qemu 7.2
# does not pass RNDADDENTROPY through: it answers ENOSYS and logs
# "Unsupported ioctl: cmd=CODE" with the code the binary itself carries. An
# emulator that passes it through gets the kernel's refusal of an
# unprivileged caller, "ioctl(RNDADDENTROPY) failed: 1"; a wrong code would
# get 25 there.
#
# usage: qemu_user_test.sh ARCH BUILD_DIR REQUEST_CODE
#   e.g. qemu_user_test.sh aarch64 build-cross-aarch64 0x40085203
#        qemu_user_test.sh arm build-cross-armel 0x40085203 (armhf and armel)
# Needs root (for the namespaces) and qemu-user-static. Exit 0 when all
# checks pass, 1 when one fails.
set -eu
arch=$1 dir=$2 code=$3
qemu=qemu-$arch-static
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL ($arch, $dir): $1" >&2
  shift
  for log in "$@"; do sed 's/^/  | /' "$log" >&2; done
  exit 1
}

timeout 120 "$qemu" "$dir/quorvend-sample" 1 >"$work/block" 2>"$work/sample.err" ||
  fail "the sampler did not exit 0 within 120 s" "$work/sample.err"
[ "$(stat -c %s "$work/block")" = 2500 ] ||
  fail "the sampler wrote $(stat -c %s "$work/block") bytes, not 2500" "$work/sample.err"
# The block line's documented form (quorvend-sample(1)), the one that
# harness/cpp/block_line.h parses for the C++ tests and benchmarks.
grep -q -E '^block 1: estimate [0-9]+ bits, health (passed|failed \([a-z ]+\)), credit [0-9]+ bits, [0-9]+\.[0-9]{3} s, [0-9]+ pairs, [0-9]+ discarded, ones [01]\.[0-9]{3}, repeats [01]\.[0-9]{3}, most common value [01]\.[0-9]{3} bits a bit, Markov [01]\.[0-9]{3} bits a bit$' \
  "$work/sample.err" ||
  fail "no block line from the sampler" "$work/sample.err"

# The daemon runs as nobody, who may not reach the build tree (below a 0700
# home, say): it runs from a copy in this check's directory, opened up for
# that user. qemu reads the binary, so /tmp may be mounted noexec.
chmod 0755 "$work"
install -m 0755 "$dir/quorvend" "$work/quorvend"

# A private PID namespace, so that the detached background process ends with
# this check whatever happens; the foreground must exit 0 after the detach,
# and the background process's hand-off line ends the wait.
timeout 120 unshare --mount --pid --fork --kill-child sh -c '
  mount --bind /dev/urandom /dev/random
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$0" -d unimp "$1" >"$2" 2>&1 || exit 1
  until grep -q "RNDADDENTROPY) failed" "$2"; do sleep 1; done
' "$qemu" "$work/quorvend" "$work/daemon.out" ||
  fail "the daemon did not detach and hand over a block within 120 s" "$work/daemon.out"
grep -q '^quorvend v0.3, feeds' "$work/daemon.out" ||
  fail "no banner" "$work/daemon.out"
# qemu prints a 32-bit guest's code sign-extended to 64 bits.
digits=${code#0x}
grep -q -E -e "^Unsupported ioctl: cmd=0x(ffffffff)?$digits\$" \
  -e '^ioctl\(RNDADDENTROPY\) failed: 1$' \
  "$work/daemon.out" ||
  fail "the hand-off did not carry request code $code" "$work/daemon.out"
echo "ok ($arch, $dir): sampler block of 2500 bytes; daemon detached and handed over with $code"
sed 's/^/  | /' "$work/sample.err" "$work/daemon.out"
