#!/usr/bin/env python3
"""Watch quorvend make a starved kernel ready: one boot of the starved image
(the boot test's: Debian kernel under qemu TCG, no RDRAND/RDSEED, no
virtio-rng, CPU and boot loader distrusted) that shows, as they come, the
guest's kernel log lines about random, the daemon's start and what the init
sees, and then the timings.

Run as root: python3 tests/boot/watch.py [--peer] [--bound S]
(--peer starts jitterentropy-rngd instead, fetched and unpacked, never
installed). The whole console goes to build-boot/logs/watch.log.
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import qvboot  # noqa: E402

KERNEL_LINE = re.compile(r"^\[\s*(\d+\.\d+)\]\s(.*)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peer", action="store_true",
                        help=f"start {qvboot.PEER_PACKAGE} instead of quorvend")
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds to wait for readiness after the start (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds to watch the daemon once ready (default 20)")
    args = parser.parse_args()
    try:
        kernel, image, _ = qvboot.prepare(with_peer=args.peer)
    except qvboot.SetupError as error:
        qvboot.fail_setup(error)
    daemon = qvboot.PEER_PACKAGE if args.peer else "quorvend"
    started = time.monotonic()

    def show(text: str) -> None:
        print(f"{time.monotonic() - started:7.1f} s  {text}", flush=True)

    def on_line(line: str) -> None:
        kernel_line = KERNEL_LINE.match(line)
        if kernel_line:
            stamp, message = kernel_line.groups()
            if "random" in message.lower() or message.startswith("qvboot:"):
                show(f"guest kernel [{float(stamp):8.3f}] {message}")
            elif message.startswith("Linux version"):
                show(f"guest kernel [{float(stamp):8.3f}] {message[:60]}...")
            return
        if line.startswith("quorvend v"):
            show(f"daemon: {line}")
        elif line.startswith("QVB "):
            word, _, rest = line[4:].partition(" ")
            if word == "init":
                show("guest init started: " + rest)
            elif word == "cpu":
                flags = set(rest.split(":", 1)[-1].split())
                show("guest CPU: RDRAND " + ("present" if "rdrand" in flags else "absent") +
                     ", RDSEED " + ("present" if "rdseed" in flags else "absent"))
            elif word == "pre_ready":
                show(f"before the start: 'crng init done' seen {rest} times; starting {daemon}")
            elif word == "foreground":
                show(f"{daemon}'s foreground returned: {rest}")
            elif word == "ready":
                show("the kernel is ready" if rest == "1" else "the kernel is not ready")
            elif word == "snap":
                label, _, data = rest.partition(" ")
                what = {"ready": "as the kernel got ready",
                        "idle_start": "as the window starts",
                        "idle_end": f"after {args.idle} s"}.get(label)
                if what and data.strip() != "gone":
                    task = qvboot._parse_task(data)
                    show(f"{daemon} {what}: state {task.state} in {task.wchan or '?'}, "
                         f"{task.voluntary} voluntary context switches, "
                         f"CPU {task.run_ns / 1e9:.2f} s, VmHWM {task.hwm_kb} kB")
                elif what:
                    show(f"{daemon} {what}: gone")
            elif word == "done":
                show("guest init done, powering off")

    show(f"booting a starved guest with {daemon} under qemu TCG (takes about a minute)")
    report = qvboot.boot(kernel, image, "watch", "peer" if args.peer else "quorvend",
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
              f"peak resident memory: {report.peak_resident_kb} kB")
    if report.window("voluntary") is not None:
        print(f"in the {args.idle} s after: {report.window('voluntary')} wake-ups, "
              f"{report.window('run_ns') / 1e9:.3f} s of CPU")
    print(f"console log: {report.log_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
