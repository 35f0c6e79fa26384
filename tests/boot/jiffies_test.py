#!/usr/bin/env python3
"""The tick-clock boot: the starved x86_64 guest of the boot test, booted
with clocksource=jiffies, on which every 100-microsecond sleep lasts one
4-millisecond tick and the intervals carry no jitter. Two boots side by side:

- the daemon as built: every block fails the health tests; the daemon says
  so on its standard error once per block, and at least one full block is
  handed off (a block's line comes at its first alarm, so a second line means
  the first block was handed off, with credit 0), yet the kernel is still not
  ready at the end of the bound;
- the control, the daemon built from the commit before the health tests were
  added (PRE_HEALTH_COMMIT), in the same guest: its first block is credited by its byte
  estimate and makes the kernel ready within the bound.
  That shows the guest's clock would have fooled the daemon, and that this
  harness sees a kernel made ready.

A block takes about 370 s of the guest's time on jiffies (20,000 kept pairs
of two 4 ms sleeps, plus the discarded pairs; 390 s with the guests on two
processors beside CI's builds), and its first alarm comes on its 204th
interval, a second later: the default bound of 540 s holds one block and
the next block's alarm with more than a third to spare. Both bounds are
the guest's own time, counted in the same ticks as the daemon's sleeps: a
guest that gets less of a processor (the tick clock then loses ticks) takes
longer in host seconds, not in its own. The control ends at its readiness,
after its first block. Both boots take about nine and a half minutes in all.

Run as root from the top of the source tree (a git checkout that holds
PRE_HEALTH_COMMIT, from which the control's source is taken):
    python3 -m tests.boot.jiffies_test [--bound S]
Console logs: build-boot/logs/RUN/jiffies-*.log, RUN the run's own folder.
Exit status: 0 if every check passed, 1 if one failed, 2 if setup failed,
77 (a skip) if the checkout lacks that commit, as a shallow clone does (see
harness/checks.py).
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import replace
from pathlib import Path

from harness.arches import fetch_busybox, host_arch
from harness.checks import Check, guarded, machine_checks, setup_failed, skip, tally
from harness.console import ALARM_LINE, ConsoleLine, Report
from harness.host import SOURCE_DIR, SetupError, boot_dir, build_with_preset, log, piped, run
from harness.initramfs import build_initramfs
from harness.qemu import boot, boot_many, machine_jobs, prepare

JIFFIES_ARGS = ("clocksource=jiffies",)
# The control's source: the parent of the commit that added the health
# tests (src/health_tests.h), "Collection loop hooks become an interface:
# each caller carries its own state in the object it passes". Its daemon
# credits every block by its byte estimate alone.
PRE_HEALTH_COMMIT = "1d371e1f2be8b949c94483210699d4a6816c5e20"


def pre_health_daemon() -> Path:
    """The static daemon built from PRE_HEALTH_COMMIT, exported with git
    archive into build-boot/pre-health/; a skip if the checkout lacks it."""
    held = run(["git", "-C", str(SOURCE_DIR), "cat-file", "-e", PRE_HEALTH_COMMIT + "^{commit}"])
    if held.returncode != 0:
        skip(f"the control's daemon is built from commit {PRE_HEALTH_COMMIT[:12]} (the one before "
             f"the health tests), which {SOURCE_DIR} does not hold (a shallow clone, or not a git "
             f"checkout: git fetch --unshallow, or clone the whole history)")
    tree = boot_dir() / "pre-health" / PRE_HEALTH_COMMIT[:12]
    build_log = tree.parent / "build.log"
    if not (tree / "CMakePresets.json").is_file():
        tree.mkdir(parents=True, exist_ok=True)
        log(f"setup: the daemon before the health tests, from {PRE_HEALTH_COMMIT[:12]}")
        unpacked = piped(["git", "-C", str(SOURCE_DIR), "archive", PRE_HEALTH_COMMIT],
                         ["tar", "-x", "-C", str(tree)])
        if unpacked.returncode != 0:
            raise SetupError(f"git archive {PRE_HEALTH_COMMIT[:12]} failed:\n"
                             + unpacked.stderr.strip())
    return build_with_preset("static", source=tree, build_log=build_log)


def credited(report: Report) -> str:
    return (f"; the kernel's credited bits then: {report.entropy_avail or '?'} of the 256 "
            f"it needs")


def clock_check(report: Report) -> Check:
    clock = report.clocksource
    return Check(f"{report.name}: the guest's clock is jiffies", clock == "jiffies",
                 f"current clocksource: {clock or 'not reported'}")


@guarded
def health_checks(report: Report, seen: dict[str, float]) -> list[Check]:
    """The daemon as built."""
    checks = machine_checks(report)
    checks.append(clock_check(report))
    alarms = report.alarms
    end = report.wait_ended_at
    handed_off = len(alarms) >= 2 and end is not None and alarms[1] < end
    first = seen.get("alarm 2")
    checks.append(Check(
        f"{report.name}: the daemon's blocks fail the health tests, and at least one full "
        f"block is handed off within the bound",
        handed_off and all("this block is credited 0 bits" in report.lines[i] for i in alarms),
        f"{len(alarms)} alarm line(s) before the bound's end"
        + (f", the second {first:.0f} s after the daemon's start" if first is not None else "")
        + (f"; first: '{report.lines[alarms[0]]}'" if alarms else "")
        + ("" if end is not None else "; " + report.describe_failure())))
    checks.append(Check(
        f"{report.name}: the kernel is still not ready at the end of the {report.bound} s bound",
        report.ready is False and report.ready_s is None and report.pre_ready == 0,
        ("ready at " + (f"{report.ready_s:.2f} s after boot" if report.ready_s is not None
                        else "?")
         if report.ready or report.ready_s is not None else
         f"not ready {report.bound} s after the daemon's start" + credited(report)
         if report.ready is False else "the wait did not end: " + report.describe_failure())))
    return checks


@guarded
def control_checks(report: Report) -> list[Check]:
    """The daemon before the health tests."""
    checks = machine_checks(report)
    checks.append(clock_check(report))
    # Within the bound is what the init's wait says: it counts the bound in
    # the guest's ticks, the clock under test. The kernel log's stamps come
    # from the TSC, whose rate a guest calibrates at boot and, on a loaded
    # host, gets far wrong (seen: 2,819 s of stamps in a boot of 596 host
    # seconds), so they only describe.
    in_time = bool(report.ready) and "random: crng init done" in (report.wait_ended or "")
    delay = report.start_to_ready_s
    checks.append(Check(
        f"{report.name}: without the health tests the daemon makes the kernel ready within "
        f"the bound",
        in_time and not report.alarms,
        (f"ready within the {report.bound} s of guest ticks"
         + (f" ({delay:.2f} s after the daemon's start by the kernel log's stamps)"
            if delay is not None else "") + credited(report)
         if in_time else
         f"not ready within {report.bound} s: " + report.describe_failure())
        + (f"; alarm lines: {len(report.alarms)}" if report.alarms else "")))
    return checks


def timing(seen: dict[str, float]):
    """An on_line callback that notes, in host seconds after the daemon's
    start, when the daemon's alarm lines came."""
    def on_line(line: ConsoleLine, report: Report) -> None:
        if "qvboot: starting" in line.message:
            seen["start"] = time.monotonic()
        elif line.text.startswith(ALARM_LINE) and "start" in seen:
            count = sum(1 for key in seen if key.startswith("alarm "))
            seen[f"alarm {count + 1}"] = time.monotonic() - seen["start"]
    return on_line


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bound", type=int, default=540,
                        help="seconds after the daemon's start that the init waits for the "
                             "kernel to get ready (default 540; a block takes about 370 to 390)")
    args = parser.parse_args()
    try:
        arch = host_arch()
        control_daemon = pre_health_daemon()
        # Images of their own, which a boot test beside this one leaves alone.
        guest = prepare(arch, kernel_args=JIFFIES_ARGS, name="starved-jiffies")
        control_guest = replace(guest, image=build_initramfs(
            arch, fetch_busybox(arch), control_daemon, "starved-pre-health"))
    except SetupError as error:
        setup_failed(error)

    seen: dict[str, float] = {}
    log(f"boot: two {arch.name} boots with {' '.join(JIFFIES_ARGS)} side by side (the "
        f"daemon, and the daemon before the health tests); bound {args.bound} s")
    started = time.monotonic()
    built, before = boot_many(boot, [
        dict(guest=guest, name="jiffies daemon boot", mode="quorvend", bound=args.bound, idle=5,
             on_line=timing(seen)),
        dict(guest=control_guest, name="jiffies control boot", mode="quorvend",
             bound=args.bound, idle=5),
    ], jobs=machine_jobs(2, 3))

    checks = health_checks(built, seen) + control_checks(before)
    return tally("boot", checks, [built.log_path, before.log_path], started)


if __name__ == "__main__":
    sys.exit(main())
