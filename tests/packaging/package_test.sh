#!/bin/sh
# Builds the Debian package from a copy of the source tree, checks it with
# lintian, installs it on this machine, checks where its files went and that
# installing started nothing, then removes and purges it again.
#   package_test.sh SOURCE_DIR [KEEP_DIR [STAND_IN]]
# With KEEP_DIR the built package (the .deb) is left there as well, for the
# boots under systemd and sysvinit to install the same one (--deb) rather
# than build it again. STAND_IN is the tests' stand-in pool
# (quorvend-pool-stand-in) that the installed daemon's sandbox check runs
# against; by default the one the test workflow builds in SOURCE_DIR/build.
# Changes the machine's package set while it runs, so only CI calls it (not
# CTest). Exit status: 0 passed, 1 failed, 77 skipped (not root or a tool
# missing).
set -u
source_dir=$(cd "$1" && pwd)
stand_in=${3:-$source_dir/build/harness/cpp/quorvend-pool-stand-in}

. "$(dirname "$0")/skip.sh"
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null 2>&1 || skip "$tool is not installed"
done
[ -x "$stand_in" ] || skip "no stand-in pool at $stand_in (cmake --workflow --preset test builds it)"
if dpkg-query -W -f '${Status}' quorvend 2>/dev/null | grep -q installed; then
  echo "FAIL: a quorvend package is already installed here; not touching it"
  exit 1
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work=$(mktemp -d)
installed=no
cleanup() {
  [ $installed = yes ] && dpkg --purge quorvend >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# The boot tests' builder of the package (harness/host.py), the one there is:
# dpkg-buildpackage -us -uc -b on a copy of the tree without build folders,
# since it writes its results next to the tree it builds.
if deb=$(cd "$source_dir" && python3 -m harness.host package "$work/deb" 2>"$work/builder.log"); then
  echo "ok: dpkg-buildpackage -us -uc -b"
else
  cat "$work/builder.log"
  tail -n 40 "$work/deb/build.log"
  fail "dpkg-buildpackage"
  exit 1
fi
echo "built $(basename "$deb")"
if [ -n "${2:-}" ]; then
  mkdir -p "$2" && cp "$deb" "$2"/ && echo "kept in $2" || fail "keeping the package in $2"
fi

# Every tag down to the informational ones is shown; errors and warnings
# fail.
lintian --info --display-info --fail-on error,warning "$work"/deb/quorvend_*.changes >"$work/lintian" 2>&1
lintian_status=$?
echo "lintian:"; sed 's/^/  /' "$work/lintian"
[ $lintian_status -eq 0 ] || fail "lintian reports errors or warnings"

# Where Debian expects each file.
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's|^\./|/|' >"$work/contents"
for path in /usr/sbin/quorvend /lib/systemd/system/quorvend.service /etc/init.d/quorvend \
            /usr/share/man/man8/quorvend.8.gz /usr/share/doc/quorvend/copyright; do
  grep -qx "$path" "$work/contents" || fail "the package lacks $path"
done

# Small in memory: the daemon is a static PIE that needs no shared library,
# so it keeps address-space randomisation without mapping the C library.
mkdir "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
daemon_elf="$work/unpacked/usr/sbin/quorvend"
needed=$(readelf -d "$daemon_elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
if [ -z "$needed" ] && readelf -h "$daemon_elf" | grep -q 'Type: *DYN' &&
   ! readelf -l "$daemon_elf" | grep -q 'INTERP'; then
  echo "ok: the daemon is a static PIE"
else
  fail "the daemon is not a static PIE (needs: ${needed:-nothing})"
fi

running_before=$(pgrep -f "^/usr/sbin/quorvend\$" | sort)
if dpkg -i "$deb" >"$work/install.log" 2>&1; then
  installed=yes
  echo "ok: dpkg -i"
else
  cat "$work/install.log"
  fail "dpkg -i"
  exit 1
fi
dpkg -L quorvend >"$work/listed"
echo "dpkg -L quorvend:"; sed 's/^/  /' "$work/listed"
for path in /usr/sbin/quorvend /lib/systemd/system/quorvend.service /etc/init.d/quorvend \
            /usr/share/man/man8/quorvend.8.gz; do
  if grep -qx "$path" "$work/listed" && [ -e "$path" ]; then
    echo "ok: installed $path"
  else
    fail "$path is not installed"
  fi
done
grep -qx 'ExecStart=/usr/sbin/quorvend' /lib/systemd/system/quorvend.service ||
  fail "the installed unit does not start /usr/sbin/quorvend"
[ "$(man -w quorvend 2>/dev/null)" = /usr/share/man/man8/quorvend.8.gz ] ||
  fail "man does not find quorvend(8)"
# Installed, the unit verifies with its documentation found by man.
if command -v systemd-analyze >/dev/null 2>&1; then
  if verify=$(systemd-analyze verify /lib/systemd/system/quorvend.service 2>&1) && [ -z "$verify" ]; then
    echo "ok: systemd-analyze verify of the installed unit"
  else
    fail "systemd-analyze verify of the installed unit:"; echo "$verify"
  fi
fi
# Enabled for the next boot; started only where systemd runs.
wants=/etc/systemd/system/sysinit.target.wants/quorvend.service
[ -L "$wants" ] && echo "ok: enabled through $wants" || fail "not enabled: $wants is missing"
# For sysvinit: the start script, registered for rcS. (It is the tree's
# init.d/quorvend; the boots prove what it does.)
rcs_links() { ls /etc/rcS.d/S[0-9][0-9]quorvend 2>/dev/null; }
if [ -x /etc/init.d/quorvend ] && cmp -s /etc/init.d/quorvend "$source_dir/init.d/quorvend"; then
  echo "ok: /etc/init.d/quorvend is the tree's init.d/quorvend"
else
  fail "/etc/init.d/quorvend is missing, not executable or not the tree's script"
fi
[ -n "$(rcs_links)" ] && echo "ok: started in rcS through $(rcs_links)" ||
  fail "no start link for quorvend in /etc/rcS.d"
dpkg-query -W -f '${Conffiles}\n' quorvend | awk 'NF { print $1 }' >"$work/conffiles"
if [ ! -d /run/systemd/system ]; then
  [ "$(pgrep -f "^/usr/sbin/quorvend\$" | sort)" = "$running_before" ] &&
    echo "ok: without a running systemd, installing started no daemon" ||
    fail "installing started a daemon"
fi

# The installed daemon, the package's static build, in the sandbox of the
# installed unit: it still credits a block, reaches syslog, and makes no
# system call outside the unit's filter.
if sh "$(dirname "$0")/sandbox_test.sh" /lib/systemd/system/quorvend.service /usr/sbin/quorvend \
  "$stand_in" >"$work/sandbox.log" 2>&1; then
  echo "ok: the installed daemon runs in the installed unit's sandbox"
else
  cat "$work/sandbox.log"; fail "the installed daemon in the installed unit's sandbox"
fi

if dpkg -r quorvend >"$work/remove.log" 2>&1; then
  echo "ok: dpkg -r"
else
  cat "$work/remove.log"; fail "dpkg -r"
fi
# Conffiles stay until the purge, the start script among them; it must no
# longer run (not executable).
while read -r path; do
  [ -d "$path" ] && continue
  grep -qx "$path" "$work/conffiles" && continue
  [ -e "$path" ] && fail "$path is still there after removal"
done <"$work/listed"
[ -x /etc/init.d/quorvend ] && fail "/etc/init.d/quorvend is still executable after removal"
if dpkg --purge quorvend >"$work/purge.log" 2>&1; then
  installed=no
  echo "ok: dpkg --purge"
else
  cat "$work/purge.log"; fail "dpkg --purge"
fi
[ -e "$wants" ] || [ -L "$wants" ] && fail "$wants is still there after purge"
while read -r path; do
  [ -e "$path" ] && fail "the conffile $path is still there after purge"
done <"$work/conffiles"
[ -n "$(rcs_links)" ] && fail "$(rcs_links) is still there after purge"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
