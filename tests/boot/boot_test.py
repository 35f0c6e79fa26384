#!/usr/bin/env python3
"""The starved-boot test: a real Debian kernel under qemu (TCG, a CPU without
RDRAND/RDSEED, no virtio-rng, no network, no disk, the CPU and the boot
loader distrusted as seed sources) whose only userspace starts the static
quorvend. Two boots of the same image run side by side:

- with the daemon: the kernel is not ready before the daemon starts; the
  daemon detaches and keeps running; "random: crng init done" follows within
  the bound; afterwards the daemon sleeps in its wait (no voluntary context
  switch in the idle window);
- the control, without a daemon: the kernel does not get ready within the
  same bound on its own.

Run as root from anywhere: python3 tests/boot/boot_test.py [--bound S]
It installs qemu-system-x86, busybox-static and cpio with apt-get if they
are missing, downloads the kernel package into build-boot/cache/ and builds
the static daemon with the static preset. Console logs: build-boot/logs/.
Exit status: 0 if every check passed, 1 if one failed, 2 if setup failed.
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import qvboot  # noqa: E402


@dataclass
class Check:
    name: str
    passed: bool
    detail: str


def guest_checks(report: qvboot.Report) -> list[Check]:
    """What every boot must show about the machine itself."""
    if not report.started_init:
        return [Check(f"{report.name}: the guest starts /init", False,
                      report.describe_failure())]
    flags = {"rdrand", "rdseed"} & report.cpu_flags
    virtio_rng = qvboot.VIRTIO_RNG_IDS & set(report.pci)
    return [
        Check(f"{report.name}: the guest's CPU has no RDRAND/RDSEED", not flags,
              f"flags in /proc/cpuinfo: {' '.join(sorted(flags)) or 'neither'}"),
        Check(f"{report.name}: the guest has no hardware random source",
              not virtio_rng and report.hwrng in ("", "none"),
              f"virtio-rng PCI devices: {' '.join(sorted(virtio_rng)) or 'none'}, "
              f"hw_random: {report.hwrng or 'none'}"),
    ]


def daemon_checks(report: qvboot.Report) -> list[Check]:
    checks = guest_checks(report)
    if not report.started_init:
        return checks
    start, ready = report.start_s, report.ready_s
    early = report.pre_ready != 0 or (ready is not None and start is not None and ready < start)
    checks.append(Check(
        "daemon boot: the kernel is not ready before the daemon starts",
        report.pre_ready is not None and start is not None and not early,
        f"'crng init done' before the start: {'yes' if early else 'no'}"
        + (f" (daemon started {start:.2f} s after boot)" if start is not None
           else "; the init never started the daemon: " + report.describe_failure())))

    fg_status = report.foreground.get("status")
    ready_tasks = report.snaps.get("ready")
    end_tasks = report.snaps.get("idle_end")
    detached = (fg_status == 0 and report.pid is not None and bool(ready_tasks)
                and ready_tasks[0].ppid == 1)
    checks.append(Check(
        "daemon boot: the daemon detaches and keeps running",
        detached and bool(end_tasks),
        (f"the foreground had not returned {report.bound} s after the start, "
         if report.foreground_running else
         f"foreground exit status {fg_status if fg_status is None else int(fg_status)}, ")
        + f"background pid {report.pid}, parent "
        f"{ready_tasks[0].ppid if ready_tasks else '-'}, still there after the window: "
        f"{'yes' if end_tasks else 'no'}"
        + ("" if report.done else "; " + report.describe_failure())))

    delay = report.start_to_ready_s
    checks.append(Check(
        "daemon boot: 'random: crng init done' follows the daemon's start within the bound",
        bool(report.ready) and delay is not None and 0 <= delay <= report.bound,
        (f"ready {delay:.2f} s after the daemon's start (bound {report.bound} s)"
         if delay is not None else
         f"not ready within {report.bound} s of the daemon's start"
         + ("" if report.ready is not None else "; " + report.describe_failure()))))

    wakeups = report.window("voluntary")
    cpu_ns = report.window("run_ns")
    state = ", ".join(f"{t.state} in {t.wchan}" for t in end_tasks) if end_tasks else "-"
    checks.append(Check(
        f"daemon boot: once ready, the daemon sleeps in its wait for {report.idle} s",
        bool(report.ready) and wakeups == 0 and cpu_ns == 0,
        (f"voluntary context switches in the window: {wakeups}, CPU: {cpu_ns} ns, "
         f"state at its end: {state}"
         + ("" if report.ready else "; but the kernel never got ready")
         if wakeups is not None else
         "no window was watched: " + report.describe_failure())))
    return checks


def control_checks(report: qvboot.Report) -> list[Check]:
    checks = guest_checks(report)
    if not report.started_init:
        return checks
    finished = report.ready is not None
    checks.append(Check(
        f"control boot: without a daemon the kernel is not ready within {report.bound} s",
        finished and not report.ready and report.ready_s is None,
        ("ready on its own at " + (f"{report.ready_s:.2f} s after boot" if report.ready_s else "?")
         if report.ready else
         f"not ready {report.bound} s after the point where the daemon would start"
         if finished else "the wait did not end: " + report.describe_failure())))
    return checks


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds the kernel may take to get ready after the daemon's "
                             "start; the control boot waits as long (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds the ready daemon is watched (default 20)")
    args = parser.parse_args()

    try:
        kernel, image, _ = qvboot.prepare()
    except qvboot.SetupError as error:
        qvboot.fail_setup(error)

    qvboot.log(f"boot: two starved boots side by side (with quorvend, and without a daemon); "
               f"bound {args.bound} s, idle window {args.idle} s")
    daemon_boot, control_boot = qvboot.boot_many(kernel, image, [
        dict(name="daemon boot", mode="quorvend", bound=args.bound, idle=args.idle),
        dict(name="control boot", mode="none", bound=args.bound, idle=args.idle),
    ], jobs=2)

    checks = daemon_checks(daemon_boot) + control_checks(control_boot)
    for check in checks:
        qvboot.log(f"{'PASS' if check.passed else 'FAIL'} {check.name}: {check.detail}")

    if daemon_boot.start_to_ready_s is not None:
        cpu = daemon_boot.cpu_until_ready_s
        qvboot.log(f"boot: kernel {daemon_boot.kernel_release}; daemon started "
                   f"{daemon_boot.start_s:.2f} s after boot, kernel ready "
                   f"{daemon_boot.start_to_ready_s:.2f} s later; daemon CPU until then "
                   f"{cpu:.2f} s, peak resident {daemon_boot.peak_resident_kb} kB")
    failed = [c for c in checks if not c.passed]
    for report in (daemon_boot, control_boot):
        qvboot.log(f"boot: {report.name} console log: {report.log_path}")
    print(f"boot: {len(checks) - len(failed)} passed, {len(failed)} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
