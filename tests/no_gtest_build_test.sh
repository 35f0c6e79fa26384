#!/bin/sh
# The first screen on a bare machine: without GoogleTest the project still
# configures, says once why the tests are left out, and builds the daemon and
# the sampler. GoogleTest is hidden from a fresh configuration in a scratch
# directory; as a control, the same configuration with it visible must not
# carry the message. And a build tree on a mount that runs no programs stops
# the configuration with the cause and the way out.
#   no_gtest_build_test.sh SOURCE_DIR SCRATCH_PARENT
# SCRATCH_PARENT holds the scratch directory: on a mount that runs programs,
# which /tmp need not be.
# Exit status: 0 passed, 1 failed.
set -u
source_dir=$1
work=$(mktemp -d "$2/first-screen.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
message="GoogleTest not found (Debian package libgtest-dev): the tests are not built"

if cmake -S "$source_dir" -B "$work/bare" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
     >"$work/bare.log" 2>&1; then
  echo "ok: configures with GoogleTest hidden"
else
  fail "configure with GoogleTest hidden:"; cat "$work/bare.log"
fi
count=$(grep -c -F -- "$message" "$work/bare.log")
others=$(grep -i -e gtest -e googletest "$work/bare.log" | grep -v -c -F -- "$message")
if [ "$count" -eq 1 ] && [ "$others" -eq 0 ]; then
  echo "ok: says once, and nothing else about it: $message"
else
  fail "the message \"$message\" appears $count times, with $others other lines about GoogleTest:"
  grep -i -e gtest -e googletest "$work/bare.log"
fi
if cmake --build "$work/bare" --target quorvend quorvend-sample -j 4 >"$work/build.log" 2>&1 &&
   [ -x "$work/bare/quorvend" ] && [ -x "$work/bare/quorvend-sample" ]; then
  echo "ok: builds quorvend and quorvend-sample"
else
  fail "build of quorvend and quorvend-sample:"; tail -n 30 "$work/build.log"
fi
[ -e "$work/bare/tests" ] && fail "the tests are configured all the same"

# As on a machine without libgtest-dev: its headers and CMake files hidden
# under empty mounts, so that CMake's own search for it runs and fails. Needs
# root and a private mount namespace; skipped otherwise.
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  unshare --mount --propagation private sh -c '
    for dir in /usr/include/gtest /usr/include/gmock /usr/lib/*/cmake/GTest; do
      [ -d "$dir" ] && { mount -t tmpfs none "$dir" || exit 1; }
    done
    cmake -S "$1" -B "$2"' sh "$source_dir" "$work/hidden" >"$work/hidden.log" 2>&1 ||
    fail "configure with libgtest-dev hidden"
  lines=$(grep -i -e gtest -e googletest "$work/hidden.log")
  if [ "$lines" = "-- $message" ]; then
    echo "ok: with libgtest-dev hidden, one line about it: $message"
  else
    fail "with libgtest-dev hidden, the lines about GoogleTest are:"; echo "$lines"
  fi
else
  echo "(not root: the configuration with libgtest-dev hidden is left out)"
fi

# The control: GoogleTest visible, no message.
cmake -S "$source_dir" -B "$work/full" >"$work/full.log" 2>&1 ||
  { fail "configure with GoogleTest:"; tail -n 20 "$work/full.log"; }
if grep -q -F -- "$message" "$work/full.log"; then
  fail "the message appears although GoogleTest is installed"
else
  echo "ok: control: with GoogleTest found there is no message"
fi

# The same configuration with its build tree on a noexec mount, where the
# tests' programs could not run: it must stop, naming the cause and the way
# out, where the configuration above (the control) went through.
noexec="cannot run programs (Permission denied; a noexec mount?)"
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
  mkdir "$work/noexec"
  unshare --mount --propagation private sh -c '
    mount -t tmpfs -o noexec none "$2" || exit 99
    cmake -S "$1" -B "$2/build"' sh "$source_dir" "$work/noexec" >"$work/noexec.log" 2>&1
  status=$?
  # CMake wraps the message's lines.
  said=$(tr -s ' \n' '  ' <"$work/noexec.log")
  if [ "$status" -ne 0 ] && [ "$status" -ne 99 ] &&
     echo "$said" | grep -q -F -e "$noexec" && echo "$said" | grep -q -F -e "-DQUORVEND_TESTS=OFF"
  then
    echo "ok: on a noexec mount configure stops, saying why: ...$noexec..."
  else
    fail "on a noexec mount configure ended with $status without saying why:"
    tail -n 20 "$work/noexec.log"
  fi
else
  echo "(not root: the configuration on a noexec mount is left out)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
