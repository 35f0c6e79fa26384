# Sourced by the report scripts of the disk-image guests (guest-check under
# systemd, guest-check-sysvinit under sysvinit). The report goes to the
# second virtio disk, which the host reads after the guest is gone, so that
# console output cannot interleave with it; lines are "key value",
# multi-line outputs sit between "begin NAME" and "end NAME".
report=/run/qvcheck.report
: >"$report"
say() { printf '%s %s\n' "$1" "$2" >>"$report"; }
block() {
  name=$1
  shift
  printf 'begin %s\n' "$name" >>"$report"
  "$@" >>"$report" 2>&1
  printf 'end %s\n' "$name" >>"$report"
}
# Ends the report and puts it on the second disk; the caller powers off.
write_report() {
  say done 1
  dd if="$report" of=/dev/vdb conv=fsync status=none
}

# What makes it a starved first boot.
report_machine() {
  say cmdline "$(cat /proc/cmdline)"
  say kernel "$(uname -r)"
  # Nothing but the kernel's own collectors and the daemon may seed it.
  say cpu_flags "$(sed -n 's/^flags\s*: //p' /proc/cpuinfo | head -n 1)"
  say hwrng "$(cat /sys/class/misc/hw_random/rng_current 2>/dev/null || echo none)"
}

# The kernel's readiness, waited for (bounded: under TCG it may still be a
# little away) and reported in the block "random". A daemon whose blocks the
# health tests fail hands them off credited 0, and its journal says so: the
# wait then goes on for its first credited one, up to 300 s in all.
wait_for_readiness() {
  waited=0
  until dmesg | grep -q 'random: crng init done' || [ $waited -ge 300 ] ||
        { [ $waited -ge 120 ] &&
          ! journalctl -b -q -u quorvend.service 2>/dev/null | grep -q 'health test failed'; }; do
    sleep 1
    waited=$((waited + 1))
  done
  # 5.10 also warns of every /dev/urandom read before that, rate-limited:
  # the limiter's own "urandom_read_iter: N callbacks suppressed" lines carry
  # the count of the warnings it held back.
  block random sh -c "dmesg | grep -E 'random:|urandom|qemu64|rdrand' || true"
}
