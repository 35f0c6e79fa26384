#!/usr/bin/env python3
"""Starved-boot benchmark: quorvend against the peer jitterentropy-rngd, each
started as the only userspace daemon of the same starved image (the boot of
the boot test, made by harness/: Debian kernel, qemu TCG, 1 vCPU, no CPU random
source, no virtio-rng, CPU and boot loader distrusted), over several boots,
on x86_64 and arm64 (cortex-a53) guests, and on request on the 32-bit ARM
boards of the boot test (--arch armhf-virt --arch armhf-vexpress).

Prints, for each daemon: seconds from its start to "random: crng init done"
(median, min, max), its CPU seconds until then, its resident memory (the
largest Rss of smaps_rollup seen of its processes, in its foreground or
after), its hand-offs until ready (RNDADDENTROPY requests, as the kernel
traced them) and its wake-ups (voluntary context switches), hand-offs and
CPU in the window after readiness. For quorvend it also times one block of
the same binary in the same guest, before and after its run (with /dev/null
as its device, which refuses the hand-off), and prints the ratio of its time
to ready to that block time, its sleeps until ready against the 40,000 of
one block (a pace figure), and its CPU until ready against the peer's.

With --matrix it boots instead, for each kernel (--suite: Debian 11's
bullseye, 12's bookworm, 13's trixie) and architecture, the cells of the
kernel check (harness/check.py: nothing; a /dev/urandom reader, a blocking
getrandom reader and a /dev/random reader, each alone, right after the
init's start; quorvend with the readers after its first credited hand-off;
quorvend beside a process that never sleeps; 60 s of
/dev/random demand without and with quorvend) and the table's own: the
first two readers started right after quorvend's start, and the peer with
the readers after its first credited hand-off; and prints per cell when the kernel
got ready, whether and how long the readers stalled and what they saw, what
the consumer got and the daemon's price, then the check's reading of the
cells.

Figures are printed, never judged: TCG's pace drifts (up to 2x between
batches), so compare figures of one run only.

With --latency, quorvend is booted beside itself instead of the peer: with
its latency request (the guest's /dev/cpu_dma_latency in place) and without
it (the device removed before the start), boots of the two interleaved, and
the guest's idle driver is shown; where it has none, holding the request
cannot change the processor's idle and the figures differ only by TCG's
drift.

Run as root from the top of the source tree:
    python3 -m bench.boot.boot_bench [--boots N] [--jobs J] [--arch NAME]... [--suite S] [--latency]
    python3 -m bench.boot.boot_bench --matrix [--suite S]... [--arch NAME]...
The peer (of the guest's architecture, with the host's C library for it:
its own, or the cross compiler's) is fetched with apt-get download and
unpacked into build-boot/cache/, never installed. Console logs:
build-boot/logs/RUN/bench-*.log, RUN the run's own folder.
"""

from __future__ import annotations

import argparse
import dataclasses
import statistics
import sys

from harness.arches import ARCHES, KERNEL_SUITES
from harness.check import CELLS, PEER_CELL, Cell, Findings, report_lines, runs_for
from harness.checks import setup_failed
from harness.console import BLOCK_SLEEPS, Report
from harness.figures import spread
from harness.host import HOST_SUITE, SetupError, log
from harness.peer import PEER_PACKAGE as PEER
from harness.qemu import boot, boot_many, log_dir, machine_jobs, prepare

# Boots at a time per processor: more at once slow TCG down.
BOOTS_PER_CORE = 0.5


def handoffs_in_window(report: Report) -> int | None:
    until, after = report.handoffs_until_ready, report.handoffs_after_window
    return None if until is None or after is None else after - until


def usable(report: Report) -> bool:
    return bool(report.ready) and report.start_to_ready_s is not None and bool(
        report.snaps.get("idle_end"))


def per_boot_line(report: Report) -> str:
    if not usable(report):
        why = ("not ready within the bound" + (f", {len(report.zeroed_until_ready)} blocks "
                                              f"credited 0" if report.zeroed_until_ready else "")
               if report.ready is False else report.describe_failure())
        return f"  {report.name:<33} unusable: {why}"
    text = (f"  {report.name:<33} ready {report.start_to_ready_s:6.2f} s after start, "
            f"CPU {report.cpu_until_ready_s:6.2f} s, Rss {report.peak_resident_kb:5d} kB, "
            f"hand-offs {report.handoffs_until_ready}"
            + (f" ({len(report.zeroed_until_ready)} credited 0: "
               f"{', '.join(report.zeroed_until_ready)})" if report.zeroed_until_ready else "")
            + ", "
            f"after: {report.window('voluntary')} wake-ups, {handoffs_in_window(report)} "
            f"hand-offs, {report.window('run_ns') / 1e9:.2f} CPU s")
    before, after = report.block_s("before"), report.block_s("after")
    if before is not None or after is not None:
        text += (f"; block {before if before is None else f'{before:.2f}'} s before, "
                 f"{after if after is None else f'{after:.2f}'} s after")
    return text


def print_arch(arch: str, reports: list[Report], idle: int) -> None:
    """The figures of one architecture's boots."""
    quorvend = [r for r in reports if r.mode == "quorvend"]
    peer = [r for r in reports if r.mode == "peer"]
    print(f"\n{arch}: kernel {reports[0].kernel_release or '?'}, qemu TCG, 1 vCPU; "
          f"window after readiness {idle} s\n")
    for report in reports:
        print(per_boot_line(report))

    good_q = [r for r in quorvend if usable(r)]
    good_p = [r for r in peer if usable(r)]
    rows = [
        ("start to 'crng init done' (s)", lambda r: r.start_to_ready_s, 2),
        ("CPU until ready (s)", lambda r: r.cpu_until_ready_s, 2),
        ("largest Rss, smaps_rollup (kB)", lambda r: r.peak_resident_kb, 0),
        ("hand-offs until ready", lambda r: r.handoffs_until_ready, 0),
        ("of them credited 0 (health tests)", lambda r: len(r.zeroed_until_ready), 0),
        (f"wake-ups in the {idle} s after", lambda r: r.window("voluntary"), 0),
        (f"hand-offs in the {idle} s after", handoffs_in_window, 0),
        (f"CPU in the {idle} s after (s)", lambda r: r.window("run_ns") / 1e9, 2),
    ]
    width = 36
    print(f"\n{'median (min to max)':<{width}} {'quorvend':<26} {PEER}")
    print(f"{'boots that got the kernel ready':<{width}} "
          f"{f'{len(good_q)} of {len(quorvend)}':<26} {len(good_p)} of {len(peer)}")
    for label, value, digits in rows:
        print(f"{label:<{width}} {spread([value(r) for r in good_q], digits):<26} "
              f"{spread([value(r) for r in good_p], digits)}")
    print(f"{'quorvend block in the same guest (s)':<{width}} "
          f"{spread([r.mean_block_s for r in quorvend], 2):<26} -")

    print()
    ratios = [r.start_to_ready_s / r.mean_block_s for r in good_q if r.mean_block_s]
    print(f"quorvend time to ready / its block time in the same guest: {spread(ratios, 3)}")
    # A pace figure: every kept or discarded pair costs two sleeps, each at
    # least one voluntary context switch, and a block needs 20,000 kept pairs.
    print(f"quorvend context switches until ready / the ~{BLOCK_SLEEPS:,} of one block: "
          f"{spread([r.blocks_until_ready for r in good_q], 3)}")
    q_cpu = [r.cpu_until_ready_s for r in good_q]
    p_cpu = [r.cpu_until_ready_s for r in good_p]
    if q_cpu and p_cpu and statistics.median(p_cpu) > 0:
        print(f"quorvend CPU until ready / {PEER}'s (medians): "
              f"{statistics.median(q_cpu) / statistics.median(p_cpu):.3f}")
    q_mem = [r.peak_resident_kb for r in good_q]
    p_mem = [r.peak_resident_kb for r in good_p]
    if q_mem and p_mem:
        print(f"quorvend Rss / {PEER}'s (medians of the largest seen): "
              f"{statistics.median(q_mem) / statistics.median(p_mem):.3f}")


# The kernel check's cells, and the table's readers beside a starting
# daemon and its peer.
MATRIX_CELLS = [
    *CELLS,
    Cell("urandom-at-start", "a /dev/urandom reader at quorvend's start", "quorvend",
         ("urandom",)),
    Cell("getrandom-at-start", "a getrandom reader at quorvend's start", "quorvend",
         ("getrandom",)),
    PEER_CELL,
]


def reader_figures(reports: list[Report], kind: str) -> str:
    """What the reader of this kind saw in the cell's boots."""
    seen = [(r, r.reader(kind)) for r in reports if r.reader(kind)]
    if not seen:
        return f"{kind}: no report"
    seeded = sum(1 for _, x in seen if x.get("ready_after") == "1")
    ready_first = sum(1 for _, x in seen if x.get("ready_before") == "1")
    warned = sum(1 for r, _ in seen if r.reader_warnings())
    delays = [r.ready_s - r.reader_call_s(kind) for r, _ in seen
              if r.ready_s is not None and r.reader_call_s(kind) is not None]
    return (f"{kind}: kernel ready before the call in {ready_first} of {len(seen)}, after it in "
            f"{seeded} of {len(seen)}"
            + (f", 'uninitialized urandom read' in {warned}" if kind == "urandom" else "")
            + f"; blocked {spread([float(x['blocked']) for _, x in seen], 3)} s, "
            f"CPU {spread([float(x['cpu']) for _, x in seen], 3)} s"
            + ("" if ready_first == len(seen) else "; ")
            + ("" if ready_first == len(seen) else
               f"'crng init done' {spread(delays)} s after its call" if delays else
               f"not ready within {reports[0].bound} s"))


def print_matrix(arch: str, suite: str, cells: dict[Cell, list[Report]], idle: int) -> None:
    reports = [r for group in cells.values() for r in group]
    release = next((r.kernel_release for r in reports if r.kernel_release), "?")
    print(f"\n{arch}, {KERNEL_SUITES[suite]} ({suite}), kernel {release}; "
          f"median (min to max) of {len(next(iter(cells.values())))} boots per cell, "
          f"window after readiness {idle} s")
    for cell, group in cells.items():
        print(f"  {cell.label}:")
        if cell.mode != "none":
            good = [r for r in group if usable(r)]
            print(f"    {cell.mode}: ready in {len(good)} of {len(group)} boots, "
                  f"{spread([r.start_to_ready_s for r in good])} s after its start; "
                  f"CPU until then {spread([r.cpu_until_ready_s for r in good])} s; "
                  f"hand-offs until then {spread([r.handoffs_until_ready for r in good], 0)}, "
                  f"of them credited 0 {spread([len(r.zeroed_until_ready) for r in good], 0)}; "
                  f"largest Rss {spread([r.peak_resident_kb for r in good], 0)} kB; "
                  f"in the {idle} s after: {spread([r.window('voluntary') for r in good], 0)} "
                  f"wake-ups, {spread([handoffs_in_window(r) for r in good], 0)} hand-offs, "
                  f"{spread([r.window('run_ns') / 1e9 for r in good])} CPU s")
        if cell.mode == "none" and not cell.readers and not cell.demand:
            print(f"    kernel ready within {group[0].bound} s in "
                  f"{sum(1 for r in group if r.ready_s is not None)} of {len(group)} boots")
        for kind in cell.readers:
            print(f"    {reader_figures(group, kind)}")
        drains = [r.drain for r in group if r.drain and "got" in r.drain]
        if cell.demand:
            print(f"    the consumer: {len(drains)} of {len(group)} reported; got "
                  f"{spread([int(d['got']) / cell.demand for d in drains], 1)} B/s, its first "
                  f"bytes after {spread([float(d['first']) for d in drains if d['first'] != 'none'])}"
                  f" s")
    findings = Findings({cell.key: group for cell, group in cells.items()}, reports[0].bound)
    print("  the kernel check's reading of these cells:")
    for text in report_lines(findings):
        print(f"    {text}")


def matrix(args, arches: list[str]) -> int:
    suites = args.suite or list(KERNEL_SUITES)
    jobs = args.jobs or machine_jobs(len(MATRIX_CELLS) * len(arches) * len(suites) * args.boots,
                                     BOOTS_PER_CORE)
    runs, where = [], []
    try:
        for arch in arches:
            for suite in suites:
                guest = prepare(ARCHES[arch], with_peer=True, suite=suite)
                for cell, run_args in runs_for(guest, f"matrix-{arch}-{suite}", args.bound,
                                               args.idle, MATRIX_CELLS, args.boots):
                    runs.append(run_args)
                    where.append((arch, suite, cell))
    except SetupError as error:
        setup_failed(error)
    log(f"bench: the kernel-line matrix, {len(MATRIX_CELLS)} cells x {args.boots} boots on "
        f"{', '.join(arches)} with {', '.join(suites)}: {len(runs)} boots, {jobs} at a time")
    reports = boot_many(boot, runs, jobs)
    for arch in arches:
        for suite in suites:
            cells = {cell: [r for (a, s, c), r in zip(where, reports)
                            if (a, s, c) == (arch, suite, cell)] for cell in MATRIX_CELLS}
            print_matrix(arch, suite, cells, args.idle)
    print(f"\nConsole logs: {log_dir()}/matrix-ARCH-SUITE-CELL-BOOT.log, CELL one of "
          f"{', '.join(c.key for c in MATRIX_CELLS)}")
    return 0 if any(r.ready for r in reports) else 1


def print_latency(arch: str, reports: list[Report]) -> None:
    """quorvend with and without its latency request, in one architecture's
    boots."""
    sides = {"held": [r for r in reports if "-latency-held-" in r.name],
             "free": [r for r in reports if "-latency-free-" in r.name]}
    first = reports[0]
    print(f"\n{arch}: kernel {first.kernel_release or '?'}, qemu TCG, 1 vCPU; idle driver "
          f"{first.latency.get('cpuidle', '?')}\n")
    for report in reports:
        text = per_boot_line(report)
        if usable(report):
            text += (f"; device {report.latency.get('device', '?')}, latency descriptors "
                     f"while collecting {report.latency_fd.get('collecting', '-')}, "
                     f"idle {report.latency_fd.get('idle', '-')}")
        print(text)
    good = {side: [r for r in runs if usable(r)] for side, runs in sides.items()}
    rows = [
        ("start to 'crng init done' (s)", lambda r: r.start_to_ready_s, 2),
        ("CPU until ready (s)", lambda r: r.cpu_until_ready_s, 2),
        ("switches until ready / one block's", lambda r: r.blocks_until_ready, 3),
    ]
    width = 36
    print(f"\n{'median (min to max)':<{width}} {'with the request':<26} without")
    counts = {side: f"{len(good[side])} of {len(sides[side])}" for side in sides}
    print(f"{'boots that got the kernel ready':<{width}} {counts['held']:<26} {counts['free']}")
    for label, value, digits in rows:
        print(f"{label:<{width}} {spread([value(r) for r in good['held']], digits):<26} "
              f"{spread([value(r) for r in good['free']], digits)}")
    held = [r.start_to_ready_s for r in good["held"]]
    free = [r.start_to_ready_s for r in good["free"]]
    if held and free:
        print(f"start to ready with / without the request (medians): "
              f"{statistics.median(held) / statistics.median(free):.3f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=3, help="boots of each daemon (default 3)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="boots at a time (default two per architecture: one of each "
                             "daemon side by side; more at once slow TCG down)")
    parser.add_argument("--arch", action="append",
                        choices=[a for a in ARCHES if ARCHES[a].starved],
                        help="guest architecture (repeatable; default x86_64 and arm64)")
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds a daemon may take to get the kernel ready (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds watched after readiness (default 20)")
    parser.add_argument("--matrix", action="store_true",
                        help="boot the kernel-line table's cells instead (see above)")
    parser.add_argument("--suite", action="append", choices=list(KERNEL_SUITES),
                        help="Debian release of the kernel (repeatable; default: with "
                             "--matrix all of them, else the host's)")
    parser.add_argument("--latency", action="store_true",
                        help="quorvend with and without its latency request, instead of "
                             "quorvend and the peer")
    args = parser.parse_args()
    if args.boots < 1:
        parser.error("--boots must be at least 1")
    arches = args.arch or ["x86_64", "arm64"]
    if args.matrix:
        return matrix(args, arches)
    if args.suite and len(args.suite) > 1:
        parser.error("without --matrix, one --suite at most")
    suite = args.suite[0] if args.suite else HOST_SUITE
    jobs = args.jobs or machine_jobs(2 * len(arches), BOOTS_PER_CORE)

    runs = []
    try:
        for arch in arches:
            if args.latency:
                guest = prepare(ARCHES[arch], suite=suite)
                without = dataclasses.replace(
                    guest, kernel_args=(*guest.kernel_args, "qvlatency=0"))
                for index in range(1, args.boots + 1):
                    for side, variant in (("held", guest), ("free", without)):
                        runs.append(dict(guest=variant, name=f"bench-{arch}-latency-{side}-{index}",
                                         mode="quorvend", bound=args.bound, idle=args.idle))
                continue
            guest = prepare(ARCHES[arch], with_peer=True, suite=suite)
            for index in range(1, args.boots + 1):
                runs.append(dict(guest=guest, name=f"bench-{arch}-quorvend-{index}",
                                 mode="quorvend", bound=args.bound, idle=args.idle,
                                 block=True))
                runs.append(dict(guest=guest, name=f"bench-{arch}-{PEER}-{index}",
                                 mode="peer", bound=args.bound, idle=args.idle))
    except SetupError as error:
        setup_failed(error)
    log(f"bench: {args.boots} starved boots of each daemon on {', '.join(arches)}, "
        f"{jobs} at a time")
    reports = boot_many(boot, runs, jobs)
    for arch in arches:
        if args.latency:
            print_latency(arch, [r for r in reports if r.arch == arch])
        else:
            print_arch(arch, [r for r in reports if r.arch == arch], args.idle)
    print(f"\nConsole logs: {log_dir()}/bench-*.log")
    return 0 if any(usable(r) for r in reports) else 1


if __name__ == "__main__":
    sys.exit(main())
