#!/usr/bin/env python3
"""Watch quorvend make a starved kernel ready: the kernel check's quorvend
cell (python3 -m harness.check), shown as it happens, beside its control,
the same guest with nothing started. It shows the guest's kernel log lines
about random, the daemon's start and what the guest's init sees, and ends
with the figures and a verdict that cites the control.

Run as root from the top of the source tree:
    python3 -m harness.watch [--arch NAME] [--suite S] [--kernel FILE] [--peer] [--bound S]
                             [--work DIR]
(--peer starts the peer, jitterentropy-rngd, instead, fetched and unpacked,
never installed; --work DIR puts every build, image, cache and log below DIR,
as for the check). The consoles go to build-boot/logs/RUN/watch-ARCH-CELL.log,
RUN the run's own folder.
"""

from __future__ import annotations

import sys
import time

from harness.check import CANNOT_BOOT, CELLS, PEER_CELL, parse_args, readiness_words, \
    refuse_file, run_check, unbootable_line
from harness.arches import ARCHES, host_arch
from harness.checks import setup_failed
from harness.console import ALARM_LINE, ConsoleLine, Report
from harness.host import SetupError, use_work
from harness.peer import PEER_PACKAGE
from harness.qemu import prepare

# What the harness puts on the guest's command line for its init: not the
# reader's business.
INTERNAL_PREFIX = "qv"


def shown_command_line(message: str) -> str:
    """The kernel's command line without the harness's own words."""
    head, _, words = message.partition(": ")
    return head + ": " + " ".join(w for w in words.split() if not w.startswith(INTERNAL_PREFIX))


def shown_kernel_line(message: str) -> str | None:
    """A guest kernel log line as the watch shows it, or None: its command
    line without the harness's words, the lines about random, and the
    init's own marks in plain words (not the readers', whose reports say
    the same)."""
    if "command line parameters" in message:
        return None  # the kernel passing the harness's words on to the init
    if "command line" in message.lower():
        return shown_command_line(message)
    if message.startswith("qvboot: "):
        mark = message.removeprefix("qvboot: ")
        return None if mark.startswith("reader ") else f"the guest's init: {mark}"
    if "random" in message.lower():
        return message
    if message.startswith("Linux version"):
        return message[:60] + "..."
    return None


def main() -> int:
    argv = sys.argv[1:]
    peer = "--peer" in argv
    args = parse_args([a for a in argv if a != "--peer"], __doc__)
    try:
        use_work(args.work)
        arch = ARCHES[args.arch] if args.arch else host_arch()
        if args.kernel is not None and refuse_file(args.kernel, arch):
            print(f"cannot boot {args.kernel} in this guest: {refuse_file(args.kernel, arch)}")
            return CANNOT_BOOT
        guest = prepare(arch, with_peer=peer, suite=args.suite,
                        kernel=args.kernel.resolve() if args.kernel else None,
                        device_tree=args.dtb.resolve() if args.dtb else None,
                        console=args.console)
    except SetupError as error:
        setup_failed(error)
    cell = PEER_CELL if peer else next(c for c in CELLS if c.key == "quorvend")
    control = next(c for c in CELLS if c.key == "nothing")
    daemon = PEER_PACKAGE if peer else "quorvend"
    started = time.monotonic()

    def show(text: str) -> None:
        print(f"{time.monotonic() - started:7.1f} s  {text}", flush=True)

    def on_line(line: ConsoleLine, report: Report) -> None:
        if not line.word:
            if line.stamp is None:
                if line.text.startswith("quorvend v"):
                    show(f"daemon: {line.text}")
                elif line.text.startswith(ALARM_LINE):
                    show(f"daemon: {line.text} (handed off all the same: the kernel gets "
                         f"nothing from it)")
            elif shown_kernel_line(line.message):
                show(f"guest kernel [{line.stamp:8.3f}] {shown_kernel_line(line.message)}")
            return
        if line.word == "init":
            show("guest init started")
        elif line.word == "cpu":
            flags = arch.cpu_random_flags
            show("guest CPU random instructions: " +
                 (", ".join(f"{f} {'present' if f in report.cpu_flags else 'absent'}"
                            for f in sorted(flags)) or "none to offer"))
        elif line.word == "pre_ready":
            show(f"the kernel is {'already' if report.pre_ready else 'not yet'} ready; "
                 f"starting {daemon}")
        elif line.word == "ready":
            show("the kernel is ready" if report.ready else "the kernel is not ready")
        elif line.word == "snap" and line.label in ("ready", "idle_end"):
            what = "as the kernel got ready" if line.label == "ready" else "at the end"
            show(f"{daemon} {what}: " + (f"state {line.task.state} in {line.task.wchan or '?'}"
                                         if line.task else "gone"))
        elif line.word == "reader":
            reader = report.readers[-1]
            show(f"a {reader.get('kind')} reader after the first credited hand-off: got "
                 f"{reader.get('got')} bytes in {reader.get('blocked')} s")
        elif line.word == "done":
            show("guest init done, powering off")

    show(f"booting a starved {arch.name} guest with {daemon} under qemu TCG, and beside it the "
         f"same guest with nothing started (about two minutes: the control waits {args.bound} s)")
    findings = run_check(guest, f"watch-{arch.name}", args.bound, args.idle, (cell, control),
                         on_line=on_line, live=cell.key)
    if not findings.booted:
        print(unbootable_line(findings, args.kernel or guest.kernel, arch.console, args.console))
        return CANNOT_BOOT
    print()
    report = findings.first(cell.key)
    if report.start_to_ready_s is not None:
        cpu = report.cpu_until_ready_s
        wakeups = report.window("voluntary")
        print(f"{daemon} started {report.start_s:.1f} s after boot; "
              + readiness_words(report)
              + (f"; {cpu:.1f} CPU-s until then" if cpu is not None else "")
              + (f"; largest Rss {report.peak_resident_kb} kB" if report.peak_resident_kb else "")
              + (f"; then {wakeups} wake-ups in {args.idle} s" if wakeups is not None else ""))
    for text in findings.incomplete():
        print(f"could not finish: {text}")
    verdict = findings.control_sentence(cell.key, daemon)
    print(f"verdict: {verdict}." if verdict else "verdict: none, the boots did not finish.")
    print(f"console logs: {report.log_path.parent}/watch-{arch.name}-{{{cell.key},nothing}}.log")
    return 0 if report.ready else 1


if __name__ == "__main__":
    sys.exit(main())
