#!/bin/sh
# Checks the layout of `cmake --install` for prefix /usr: with systemd's
# pkg-config file the unit goes to the directory it names, without one below
# the prefix, and what counts is what is installed when installing, not when
# the tree was configured; the daemon goes to sbin, its page to section 8,
# and the unit starts the installed daemon.
#   install_test.sh SOURCE_DIR
# Exit status: 0 passed, 1 failed.
set -u
source_dir=$1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pkg_config=$(command -v pkg-config || echo "$work/no-pkg-config")
pkg_unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null)

# Each row: a name, the pkg-config program when configuring (CMake's
# PKG_CONFIG_EXECUTABLE) and when installing (PKG_CONFIG), the expected unit
# directory. A missing program stands for
# a machine without pkg-config.
while read -r name configure_pkg_config install_pkg_config unit_dir; do
  [ "$unit_dir" = from-pkg-config ] && unit_dir=$pkg_unit_dir
  if [ -z "$unit_dir" ]; then
    echo "skipped case $name: systemd's pkg-config file is not installed"
    continue
  fi
  build="$work/$name/build" root="$work/$name/root"
  if ! { cmake -S "$source_dir" -B "$build" -DPKG_CONFIG_EXECUTABLE="$configure_pkg_config" \
           -DQUORVEND_TESTS=OFF -DQUORVEND_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr &&
         cmake --build "$build" -j 4 &&
         PKG_CONFIG=$install_pkg_config DESTDIR="$root" cmake --install "$build"; } \
       >"$work/$name.log" 2>&1; then
    cat "$work/$name.log"; fail "$name: configure, build or install"; continue
  fi
  expected="/usr/sbin/quorvend
$unit_dir/quorvend.service
/usr/share/man/man8/quorvend.8"
  if [ -e "$build/quorvend-sample" ]; then
    expected="$expected
/usr/bin/quorvend-sample
/usr/share/man/man1/quorvend-sample.1"
  fi
  got=$(cd "$root" && find . -type f | sed 's|^\.||' | sort)
  expected=$(echo "$expected" | sort)
  if [ "$got" = "$expected" ]; then
    echo "ok: $name: installs" $got
  else
    fail "$name: installed files differ from the expected ones:"
    echo "got:"; echo "$got"; echo "expected:"; echo "$expected"
  fi
  grep -qx 'ExecStart=/usr/sbin/quorvend' "$root$unit_dir/quorvend.service" 2>/dev/null ||
    fail "$name: the unit does not start /usr/sbin/quorvend"
done <<EOF
with-pkg-config $pkg_config $pkg_config from-pkg-config
without-pkg-config $work/no-pkg-config $work/no-pkg-config /usr/lib/systemd/system
configured-before-pkg-config $work/no-pkg-config $pkg_config from-pkg-config
EOF

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
