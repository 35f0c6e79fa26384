#!/usr/bin/env python3
"""The starved-boot test: real Debian kernels under qemu (TCG, no CPU random
source, no virtio-rng, no network, no disk, the CPU and the boot loader
distrusted as seed sources) whose only userspace starts the static quorvend
built for the guest's architecture. All boots run side by side.

The guest's init starts the daemon through the project's start script, as
an rcS would (/etc/init.d/S01quorvend start), and stops it with the same
script at the end. Where only a daemon can make the kernel ready (x86_64,
arm64), two boots of the same image:
- with the daemon: the kernel is not ready before the daemon starts; the
  daemon detaches and keeps running; "random: crng init done" follows within
  the bound, at its first block; afterwards the daemon sleeps in its wait (no
  voluntary context switch in the idle window); the script's stop ends it
  and leaves nothing running;
- the control, without a daemon: the kernel does not get ready within the
  same bound on its own.
Where the kernel gets ready by itself (MIPS malta, whose timer interrupts
credit the pool), one boot: the daemon detaches, stays and ends up in its
wait; with /dev/urandom bound over /dev/random an unprivileged daemon's first
block is refused with EPERM and it ends with status 0, and a root daemon's
blocks are taken.

Run as root from the top of the source tree:
    python3 -m tests.boot.boot_test [--guest NAME]... [--bound S]
It installs the emulators, busybox-static and cpio with apt-get if they are
missing, lets apt see the foreign architectures, downloads kernels and
busybox into build-boot/cache/ and builds the static daemon with the static
and cross presets. Console logs: build-boot/logs/.
Exit status: 0 if every check passed, 1 if one failed, 2 if setup failed.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass

from tests.boot import qvboot


@dataclass(frozen=True)
class Variant:
    """One guest the test boots: an architecture, and what its kernel
    command line gets besides the starved defaults. A variant of a guest is
    one more entry, such as Variant("x86_64-jiffies", "x86_64",
    ("clocksource=jiffies",)); its boots get the checks of its architecture
    (daemon and control where it is starved, the smoke checks where not)."""
    name: str
    arch: str
    kernel_args: tuple[str, ...] = ()


VARIANTS = [Variant("x86_64", "x86_64"), Variant("arm64", "arm64"), Variant("mipsel", "mipsel")]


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
    arch = qvboot.ARCHES[report.arch]
    flags = arch.cpu_random_flags & report.cpu_flags
    virtio_rng = qvboot.VIRTIO_RNG_IDS & set(report.pci)
    return [
        Check(f"{report.name}: the guest's CPU has no random instruction", not flags,
              f"flags in /proc/cpuinfo: "
              f"{' '.join(sorted(flags)) or 'none of ' + ', '.join(sorted(arch.cpu_random_flags))}"
              if arch.cpu_random_flags else "(this CPU has none to offer)"),
        Check(f"{report.name}: the guest has no hardware random source",
              not virtio_rng and report.hwrng in ("", "none"),
              f"virtio-rng PCI devices: {' '.join(sorted(virtio_rng)) or 'none'}, "
              f"hw_random: {report.hwrng or 'none'}"),
    ]


def resident_checks(report: qvboot.Report) -> list[Check]:
    """The daemon detaches and stays; the kernel gets ready within the
    bound; then the daemon sleeps in its wait."""
    fg_status = report.foreground.get("status")
    ready_tasks = report.snaps.get("ready")
    end_tasks = report.snaps.get("idle_end")
    detached = (fg_status == 0 and report.pid is not None and bool(ready_tasks)
                and ready_tasks[0].ppid == 1)
    checks = [Check(
        f"{report.name}: the daemon detaches and keeps running",
        detached and bool(end_tasks),
        (f"the foreground had not returned {report.bound} s after the start, "
         if report.foreground_running else
         f"foreground exit status {fg_status if fg_status is None else int(fg_status)}, ")
        + f"background pid {report.pid}, parent "
        f"{ready_tasks[0].ppid if ready_tasks else '-'}, still there after the window: "
        f"{'yes' if end_tasks else 'no'}"
        + ("" if report.done else "; " + report.describe_failure()))]

    delay = report.start_to_ready_s
    checks.append(Check(
        f"{report.name}: 'random: crng init done' follows the daemon's start within the bound",
        bool(report.ready) and delay is not None and 0 <= delay <= report.bound,
        (f"ready {delay:.2f} s after the daemon's start (bound {report.bound} s)"
         if delay is not None else
         f"not ready within {report.bound} s of the daemon's start"
         + ("" if report.ready is not None else "; " + report.describe_failure()))))

    wakeups = report.window("voluntary")
    cpu_ns = report.window("run_ns")
    state = ", ".join(f"{t.state} in {t.wchan}" for t in end_tasks) if end_tasks else "-"
    checks.append(Check(
        f"{report.name}: once ready, the daemon sleeps in its wait for {report.idle} s",
        bool(report.ready) and wakeups == 0 and cpu_ns == 0,
        (f"voluntary context switches in the window: {wakeups}, CPU: {cpu_ns} ns, "
         f"state at its end: {state}"
         + ("" if report.ready else "; but the kernel never got ready")
         if wakeups is not None else
         "no window was watched: " + report.describe_failure())))
    checks.append(script_stop_check(report))
    return checks


def script_stop_check(report: qvboot.Report) -> Check:
    """The start script that started the daemon stops it at the end: with
    status 0, nothing of the daemon's left but zombies, and its status
    action then says it is not running (3)."""
    stop = report.script_stop
    left = stop["left"].split() if stop else []
    running = [each for each in left if not each.endswith(":Z")]
    return Check(
        f"{report.name}: /etc/init.d/S01quorvend stop ends the daemon",
        stop is not None and stop.get("status") == "0" and stop.get("after_status") == "3"
        and not running,
        (f"stop status {stop.get('status')}, status afterwards {stop.get('after_status')}, "
         f"left: {' '.join(left) or 'nothing'}") if stop is not None
        else "the init never stopped it: " + report.describe_failure())


def daemon_checks(report: qvboot.Report) -> list[Check]:
    """A starved boot with the daemon."""
    checks = guest_checks(report)
    if not report.started_init:
        return checks
    start, ready = report.start_s, report.ready_s
    early = report.pre_ready != 0 or (ready is not None and start is not None and ready < start)
    checks.append(Check(
        f"{report.name}: the kernel is not ready before the daemon starts",
        report.pre_ready is not None and start is not None and not early,
        f"'crng init done' before the start: {'yes' if early else 'no'}"
        + (f" (at {ready:.3f} s; " if early and ready is not None else " (")
        + (f"daemon started {start:.2f} s after boot)" if start is not None
           else "the init never started the daemon: " + report.describe_failure() + ")")))
    checks += resident_checks(report)
    # The kernel needs 256 bits; the first block's credit is far more, and
    # nothing else credits: so it gets ready at the first hand-off.
    blocks = report.blocks_until_ready
    checks.append(Check(
        f"{report.name}: the kernel gets ready at the daemon's first block",
        blocks is not None and 0.95 <= blocks < 2,
        f"the daemon's sleeps until then: {blocks:.2f} blocks" if blocks is not None
        else "no snapshot at readiness: " + report.describe_failure()))
    # On the real kernel: the latency request is held while the first block
    # is collected, and dropped once the kernel, ready, wants no more.
    if report.latency.get("device") == "present":
        held = report.latency_fd
        checks.append(Check(
            f"{report.name}: the daemon keeps the processor out of deep idle while it "
            f"collects, and not once the kernel is ready",
            held.get("collecting") == 1 and held.get("idle") == 0,
            f"descriptors of /dev/cpu_dma_latency: {held.get('collecting', 'not looked at')} "
            f"while collecting, {held.get('idle', 'not looked at')} in the idle window "
            f"(idle driver {report.latency.get('cpuidle', '?')})"))
    return checks


def control_checks(report: qvboot.Report) -> list[Check]:
    """A starved boot without a daemon."""
    checks = guest_checks(report)
    if not report.started_init:
        return checks
    finished = report.ready is not None
    checks.append(Check(
        f"{report.name}: without a daemon the kernel is not ready within {report.bound} s",
        finished and not report.ready and report.ready_s is None,
        ("ready on its own at " + (f"{report.ready_s:.3f} s after boot"
                                   if report.ready_s is not None else "?")
         if report.ready or report.ready_s is not None else
         f"not ready {report.bound} s after the point where the daemon would start"
         if finished else "the wait did not end: " + report.describe_failure())))
    return checks


def request_checks(report: qvboot.Report) -> list[Check]:
    """The kernel's answer to the daemon's hand-offs on /dev/urandom bound
    over /dev/random: refused for nobody with EPERM, taken for root."""
    nobody = report.requests.get("nobody")
    if nobody is None or "root" not in report.requests:
        return [Check(f"{report.name}: the request checks ran", False,
                      report.describe_failure())]
    checks = []
    fg = (report.snaps.get("request_nobody_foreground") or [None])[0]
    bg = (report.snaps.get("request_nobody") or [None])[0]
    refusal = nobody["line"].strip()
    status = qvboot.exit_status(bg.exit_code) if bg and bg.state == "Z" else None
    checks.append(Check(
        f"{report.name}: as nobody, the first block is refused with EPERM and the daemon "
        f"ends with status 0",
        fg is not None and qvboot.exit_status(fg.exit_code) == 0
        and refusal.endswith("ioctl(RNDADDENTROPY) failed: 1") and status == 0,
        f"foreground status {qvboot.exit_status(fg.exit_code) if fg else '-'}, daemon's line "
        f"'{refusal or 'none'}', daemon "
        + (f"ended with status {status}" if bg and bg.state == "Z" else
           f"still there in state {bg.state}" if bg else "not found")))

    root_lines = report.klog_after("qvboot: requests as root start", "RNDADDENTROPY")
    begin = report.klog_time("qvboot: requests as root start")
    end = report.klog_time("qvboot: requests as root checked")
    user_block = None
    refused = report.klog_after("qvboot: requests as nobody start", "RNDADDENTROPY")
    nobody_begin = report.klog_time("qvboot: requests as nobody start")
    if refused and nobody_begin is not None:
        user_block = refused[0][0] - nobody_begin
    fg = (report.snaps.get("request_root_foreground") or [None])[0]
    tasks = report.snaps.get("request_root_end")
    collecting = report.window("voluntary", "request_root_start", "request_root_end")
    ran = end - begin if begin is not None and end is not None else None
    checks.append(Check(
        f"{report.name}: as root, the blocks are taken: the daemon still collects after "
        f"one and a half times the refused block's time",
        not root_lines and bool(tasks) and tasks[0].state != "Z" and bool(collecting)
        and ran is not None and user_block is not None and ran >= 1.5 * user_block,
        f"refusals: {'; '.join(m for _, m in root_lines) or 'none'}, "
        f"context switches in 1 s at the end: {collecting}, ran "
        + (f"{ran:.1f} s against the refused block's {user_block:.1f} s"
           if ran is not None and user_block is not None else "?")
        + (f", foreground status {qvboot.exit_status(fg.exit_code)}" if fg else "")))
    return checks


def smoke_checks(report: qvboot.Report) -> list[Check]:
    """A boot whose kernel gets ready by itself."""
    checks = guest_checks(report)
    if not report.started_init:
        return checks
    return checks + resident_checks(report) + request_checks(report)


def tally(checks: list[Check], reports: list[qvboot.Report], started: float) -> int:
    """Names each boot's console log and counts the checks; the exit status."""
    for report in reports:
        qvboot.log(f"boot: {report.name} console log: {report.log_path}")
    failed = [c for c in checks if not c.passed]
    print(f"boot: {len(checks) - len(failed)} passed, {len(failed)} failed "
          f"in {time.monotonic() - started:.0f} s", flush=True)
    return 1 if failed else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--guest", action="append", choices=[v.name for v in VARIANTS],
                        help="boot only this guest (repeatable; default: all)")
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds the kernel may take to get ready after the daemon's "
                             "start; the control boot waits as long (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds the ready daemon is watched (default 20)")
    args = parser.parse_args()
    variants = [v for v in VARIANTS if not args.guest or v.name in args.guest]

    runs = []
    try:
        for variant in variants:
            arch = qvboot.ARCHES[variant.arch]
            guest = qvboot.prepare(arch, kernel_args=variant.kernel_args)
            common = dict(guest=guest, bound=args.bound, idle=args.idle)
            if arch.starved:
                runs.append((daemon_checks, dict(name=f"{variant.name} daemon boot",
                                                 mode="quorvend", **common)))
                runs.append((control_checks, dict(name=f"{variant.name} control boot",
                                                  mode="none", **common)))
            else:
                runs.append((smoke_checks, dict(name=f"{variant.name} smoke boot",
                                                mode="quorvend", requests=True, **common)))
    except qvboot.SetupError as error:
        qvboot.fail_setup(error)

    qvboot.log(f"boot: {len(runs)} boots side by side ({', '.join(r['name'] for _, r in runs)}); "
               f"bound {args.bound} s, idle window {args.idle} s")
    started = time.monotonic()
    reports = qvboot.boot_many([r for _, r in runs], jobs=len(runs))

    checks = []
    for (check, _), report in zip(runs, reports):
        checks += check(report)
    for check in checks:
        qvboot.log(f"{'PASS' if check.passed else 'FAIL'} {check.name}: {check.detail}")
    for report in reports:
        if report.mode != "none" and report.start_to_ready_s is not None:
            cpu = report.cpu_until_ready_s
            qvboot.log(f"boot: {report.name}: kernel {report.kernel_release}; daemon started "
                       f"{report.start_s:.2f} s after boot, kernel ready "
                       f"{report.start_to_ready_s:.2f} s later; daemon CPU until then "
                       + (f"{cpu:.2f} s" if cpu is not None else "?")
                       + f", peak resident {report.peak_resident_kb} kB; "
                       f"qemu ran {report.elapsed_s:.0f} s")
    return tally(checks, reports, started)


if __name__ == "__main__":
    sys.exit(main())
