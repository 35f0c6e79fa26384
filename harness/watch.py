#!/usr/bin/env python3
"""Watch quorvend make a starved kernel ready: one boot of the boot tests
starved image (Debian kernel under qemu TCG, no CPU random source, no
virtio-rng, CPU and boot loader distrusted) that shows, as they come, the
guest's kernel log lines about random, the daemon's start and what the init
sees, and then the timings.

Run as root from the top of the source tree:
    python3 -m harness.watch [--arch NAME] [--suite S] [--peer] [--bound S]
(--peer starts the peer, jitterentropy-rngd, instead, fetched and unpacked,
never installed). The whole console goes to build-boot/logs/watch-ARCH.log.
"""

from __future__ import annotations

import argparse
import sys
import time

from harness.arches import ARCHES, KERNEL_SUITES, host_arch
from harness.checks import setup_failed
from harness.console import ConsoleLine, Report
from harness.host import HOST_SUITE, SetupError
from harness.peer import PEER_PACKAGE
from harness.qemu import boot, prepare


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", choices=sorted(ARCHES), default=None,
                        help="the guest's architecture (default: the host's)")
    parser.add_argument("--suite", choices=list(KERNEL_SUITES), default=HOST_SUITE,
                        help="the Debian release of the guest's kernel (default: the host's)")
    parser.add_argument("--peer", action="store_true",
                        help=f"start {PEER_PACKAGE} instead of quorvend")
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds to wait for readiness after the start (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds to watch the daemon once ready (default 20)")
    args = parser.parse_args()
    try:
        arch = ARCHES[args.arch] if args.arch else host_arch()
        guest = prepare(arch, with_peer=args.peer, suite=args.suite)
    except SetupError as error:
        setup_failed(error)
    daemon = PEER_PACKAGE if args.peer else "quorvend"
    started = time.monotonic()

    def show(text: str) -> None:
        print(f"{time.monotonic() - started:7.1f} s  {text}", flush=True)

    def on_line(line: ConsoleLine, report: Report) -> None:
        if not line.word:
            if line.stamp is None:
                if line.text.startswith("quorvend v"):
                    show(f"daemon: {line.text}")
            elif "random" in line.message.lower() or line.message.startswith("qvboot:"):
                show(f"guest kernel [{line.stamp:8.3f}] {line.message}")
            elif line.message.startswith("Linux version"):
                show(f"guest kernel [{line.stamp:8.3f}] {line.message[:60]}...")
            return
        if line.word == "init":
            show("guest init started: " + line.rest)
        elif line.word == "cpu":
            flags = arch.cpu_random_flags
            show("guest CPU random instructions: " +
                 (", ".join(f"{f} {'present' if f in report.cpu_flags else 'absent'}"
                            for f in sorted(flags)) or "none to offer"))
        elif line.word == "pre_ready":
            show(f"before the start: 'crng init done' seen {line.rest} times; starting {daemon}")
        elif line.word == "foreground":
            show(f"{daemon}'s foreground returned: {line.rest}")
        elif line.word == "ready":
            show("the kernel is ready" if report.ready else "the kernel is not ready")
        elif line.word == "snap":
            what = {"ready": "as the kernel got ready",
                    "idle_start": "as the window starts",
                    "idle_end": f"after {args.idle} s"}.get(line.label)
            if what and line.task:
                task = line.task
                show(f"{daemon} {what}: state {task.state} in {task.wchan or '?'}, "
                     f"{task.voluntary} voluntary context switches, "
                     f"CPU {task.run_ns / 1e9:.2f} s, Rss {task.rss_kb} kB")
            elif what:
                show(f"{daemon} {what}: gone")
        elif line.word == "done":
            show("guest init done, powering off")

    show(f"booting a starved {arch.name} guest with {daemon} under qemu TCG "
         f"(takes a minute or two)")
    report = boot(guest, f"watch-{arch.name}", "peer" if args.peer else "quorvend",
                  bound=args.bound, idle=args.idle, on_line=on_line)
    print()
    if report.start_to_ready_s is None:
        print(f"The kernel did not get ready within {args.bound} s of the start. "
              + report.describe_failure())
        return 1
    print(f"{daemon} started {report.start_s:.2f} s after boot; "
          f"'random: crng init done' {report.start_to_ready_s:.2f} s later")
    if report.cpu_until_ready_s is not None:
        print(f"its CPU until then: {report.cpu_until_ready_s:.2f} s; "
              f"largest Rss seen (smaps_rollup): {report.peak_resident_kb} kB")
    if report.window("voluntary") is not None:
        print(f"in the {args.idle} s after: {report.window('voluntary')} wake-ups, "
              f"{report.window('run_ns') / 1e9:.3f} s of CPU")
    print(f"console log: {report.log_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
