#!/bin/sh
# The suite's namespace tests in a chroot, as in a build chroot or a
# container: a root made of this machine's /usr and /etc, bound read-only
# into a plain directory, with the build tree at its own path, below a
# directory of mode 0700 (as a clone in root's home is), and /tmp mounted
# noexec. The tests that run the daemon as nobody must pass there too.
# - / a plain directory: the tests skip, and their reason names the cause and
#   the fix.
# - / made a mount point (the directory bound onto itself): they pass, which
#   they can only do by telling the daemon's descriptors by what they are,
#   since /proc shows their paths from outside the chroot. That is checked
#   too, as the control: there the path /proc shows for a descriptor of
#   /dev/random opened in a private mount namespace is not "/dev/random".
#   chroot_test.sh BUILD_DIR TEST_PROGRAM...
# Exit status: 0 passed, 1 failed, 77 skipped.
set -u
. "$(dirname "$0")/packaging/skip.sh"
build_dir=$1
shift
[ "$(id -u)" -eq 0 ] || skip "needs root to bind mounts and chroot"
if ! unshare --mount true 2>/dev/null; then
  mountpoint -q / || skip "/ is not a mount point (a chroot?): mount --bind DIR DIR before chroot DIR"
  skip "no private mount namespace can be made here"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Everything below happens in a mount namespace of its own, which goes away
# with it.
unshare --mount --propagation private sh -eu -c '
  work=$1 build_dir=$2
  shift 2
  mount -t tmpfs -o mode=0755 chroot "$work"
  root=$work/root
  mkdir -p "$root/usr" "$root/etc" "$root/dev" "$root/proc" "$root/tmp"
  for link in bin lib lib64 sbin; do
    [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
  done
  # /tmp first: the build tree may lie below it.
  mount -t tmpfs -o mode=1777,noexec tmp "$root/tmp"
  mkdir -p "$root$build_dir"
  # Where only root can reach the build tree; unless that would be /.
  parent=$(dirname "$build_dir")
  [ "$parent" = / ] || chmod 0700 "$root$parent"
  for dir in /usr /etc "$build_dir"; do
    mount --rbind "$dir" "$root$dir"
  done
  mount -o remount,bind,ro "$root/usr"
  mount -o remount,bind,ro "$root/etc"
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  failures=0
  fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

  reason="/ is not a mount point (a chroot?)"
  for program in "$@"; do
    name=${program##*/}
    chroot "$root" env -u QUORVEND_NO_SKIP "$program" >"$work/plain-$name.log" 2>&1 ||
      { cat "$work/plain-$name.log"; fail "$name in a chroot whose / is a plain directory"; }
    if grep -q "SKIPPED" "$work/plain-$name.log" && grep -q -F "$reason" "$work/plain-$name.log" &&
       grep -q -F "mount --bind DIR DIR before chroot DIR" "$work/plain-$name.log"; then
      echo "ok: $name, / a plain directory: skips, saying $reason and the fix"
    else
      cat "$work/plain-$name.log"; fail "$name, / a plain directory: no skip naming the cause"
    fi
  done

  mount --rbind "$root" "$root"
  for program in "$@"; do
    name=${program##*/}
    if chroot "$root" "$program" >"$work/mounted-$name.log" 2>&1; then
      if grep -q "SKIPPED" "$work/mounted-$name.log"; then
        grep "SKIPPED" "$work/mounted-$name.log"; fail "$name, / a mount point: skips"
      else
        echo "ok: $name, / a mount point, the build tree below a 0700 directory," \
          "/tmp noexec: $(grep -F "[  PASSED  ]" "$work/mounted-$name.log")"
      fi
    else
      cat "$work/mounted-$name.log"; fail "$name in a chroot whose / is a mount point"
    fi
  done

  # The control: what a reader of /proc sees there.
  shown=$(chroot "$root" sh -c "
    unshare --mount --propagation private sh -c \"exec sleep 30 3>/dev/random\" &
    sleeper=\$!
    sleep 1
    readlink /proc/\$sleeper/fd/3
    kill \$sleeper")
  if [ -n "$shown" ] && [ "$shown" != /dev/random ]; then
    echo "ok: control: /proc shows the device of a private mount namespace as $shown"
  else
    fail "control: /proc shows the device as \"$shown\", so the chroot does not show the fault"
  fi
  exit $((failures != 0))
' sh "$work" "$build_dir" "$@"
