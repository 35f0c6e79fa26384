#!/usr/bin/env python3
"""The starved-boot test: real Debian kernels under qemu (TCG, no CPU random
source, no virtio-rng, no network, no disk, the CPU and the boot loader
distrusted as seed sources) whose only userspace starts the static quorvend
built for the guest's architecture, and the test's reader program
(harness/guest/reader.c: one read of /dev/urandom or /dev/random, one
blocking getrandom, or a consumer that keeps draining /dev/random).
The boots run side by side, three per processor at a time.

The guest's init starts the daemon through the project's start script, as
an rcS would (/etc/init.d/S01quorvend start), and stops it with the same
script at the end: the stop must end it and leave nothing running.
Where only a daemon can make the kernel ready (x86_64, arm64, and armhf on
qemu's virt board and on vexpress-a9), with the kernels of Debian 11 (5.10),
12 (6.1) and 13 (6.12) (armhf: 12, and 11 when named), seven boots of the
same image per kernel, the cells of the kernel check:
- with the daemon: the kernel is not ready before the daemon starts; the
  daemon detaches and keeps running; "random: crng init done" follows within
  the bound, at its first credited hand-off (RNDADDENTROPY requests, counted
  by the kernel's syscall trace), every block before it credited 0 with its
  health line on the console (a guest whose host is idle or busy gets some
  blocks credited 0: honest, and named; a boot whose blocks were all credited
  0 for the whole bound is booted once more, after the rest, and judged by
  that boot); afterwards the daemon sleeps in its
  wait (no voluntary context switch in the idle window). Once that credited
  hand-off has returned, a /dev/urandom, a /dev/random and then a getrandom
  reader find the kernel ready, get their bytes and do not stall;
- on the host release's kernel of the host's architecture, the daemon beside
  a process that never sleeps: whatever the credit, every hand-off before
  readiness was credited 0 with its health line, and the first credited one
  made the kernel ready;
- the control, without a daemon or reader: the kernel does not get ready
  within the same bound on its own;
- a /dev/urandom reader alone, right after the init's start: on 6.x the read
  makes the kernel seed itself within a few seconds; on 5.10 it returns
  unseeded bytes (the kernel was not ready before or after it, and says
  "uninitialized urandom read"), and the kernel stays unready for the bound;
- a blocking getrandom reader alone, and a /dev/random reader alone: on
  every kernel the call makes the kernel seed itself within a few seconds;
- 60 s of a consumer draining /dev/random, alone and beside the daemon:
  alone, the kernel seeds itself in its first read and the consumer gets
  its bytes; beside it, /dev/random never calls for entropy once the kernel
  is ready, and the daemon makes at most one credited hand-off and is back in
  its wait after the demand.
What the kernel check (python3 -m harness.check) says of each kernel from
these boots, its verdict among it, must agree with their checks. On the
host release's kernel of the host's architecture the daemon's cell boots
once more with the syscall trace left off: the readers then wait for
readiness, and the check says which figure it could not measure. The
check's one clear line for a kernel it cannot boot is checked on a file
that is not a kernel, on a program that is not one, and on the host
release's kernel whose console is not the serial port (it cannot reach the
harness: the check must say so, well before any cell's bound).
Where the kernel gets ready by itself (MIPS malta and the first Raspberry
Pi, raspi1ap, on armel, whose timer interrupts credit the pool), one boot:
the daemon detaches, stays and ends up in its wait; with /dev/urandom bound
over /dev/random an unprivileged daemon's first
block is refused with EPERM and it ends with status 0, and a root daemon's
blocks are taken.

Run as root from the top of the source tree:
    python3 -m tests.boot.boot_test [--guest NAME]... [--bound S] [--jobs J] [--work DIR]
(NAME: x86_64, x86_64-bullseye, x86_64-trixie, arm64, arm64-bullseye,
arm64-trixie, mipsel; the plain names boot the host release's kernel).
It installs the emulators, busybox-static and cpio with apt-get if they are
missing, lets apt see the foreign architectures, downloads kernels and
busybox into build-boot/cache/ (the Debian 11 and 13 kernels through a
private apt of those releases, see harness/host.py), builds the
static daemon with the static and cross presets and the reader with gcc and
the cross compilers' gcc. Console logs: build-boot/logs/RUN/, RUN the run's
own folder. --work DIR puts all of it below DIR instead of the source tree's
build-* folders.
Exit status: 0 if every check passed, 1 if one failed, 2 if setup failed
(see harness/checks.py).
"""

from __future__ import annotations

import argparse
import dataclasses
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from harness.arches import ARCHES, build_reader, host_arch
from harness.check import CANNOT_BOOT, CELLS, NO_STALL_S, READER_KINDS, Cell, Findings, \
    report_lines, runs_for
from harness.checks import Check, guarded, machine_checks, setup_failed, tally
from harness.console import Report, exit_status
from harness.console import ordinal
from harness.host import HOST_SUITE, SOURCE_DIR, SetupError, boot_dir, log, use_work
from harness.qemu import boot, boot_many, machine_jobs, prepare


@dataclass(frozen=True)
class KernelLine:
    """What a Debian release's kernel does with randomness, as the boots
    check it: whether a read of /dev/urandom of an unready kernel makes it
    seed itself (the 6.x driver runs its jitter collector in that read; 5.10
    returns unseeded bytes and warns). Every one of them seeds itself in a
    blocking getrandom() and in a read of /dev/random."""
    name: str
    urandom_read_seeds: bool


KERNEL_LINES = {
    "bullseye": KernelLine("5.10", urandom_read_seeds=False),
    "bookworm": KernelLine("6.1", urandom_read_seeds=True),
    "trixie": KernelLine("6.12", urandom_read_seeds=True),
}

# A reader alone must see the kernel ready within this many seconds of its
# call (about 1 s on 6.x, 2 s on 5.10 under TCG), or within its board's own
# allowance (Arch.self_seed_s) where the kernel's clock is slower to read.
SELF_SEED_S = 10
# (A reader after the first credited hand-off must not stall: its call must return
# within NO_STALL_S, microseconds on a ready kernel; seeding in it takes a
# second.)
# Boots at a time per processor of the machine. A starved guest spends most
# of its time waiting (the bounds, the idle window) with its processor
# halted: on 15 processors the 40 boots of the starved kernels took 148 s
# all at once and 192 s one per processor (15 at a time). Three per
# processor keep the whole batch at once here, and a smaller machine's
# boots within its reach.
BOOTS_PER_CORE = 3


@dataclass(frozen=True)
class Variant:
    """One guest the test boots: an architecture, the Debian release of its
    kernel (a key of KERNEL_LINES), and what its kernel command line gets
    besides the starved defaults. A variant of a guest is one more entry,
    such as Variant("x86_64-jiffies", "x86_64", ("clocksource=jiffies",));
    its boots get the checks of its architecture (daemon, control and
    readers where it is starved, the smoke checks where not)."""
    name: str
    arch: str
    kernel_args: tuple[str, ...] = ()
    suite: str = HOST_SUITE
    # A guest that boots only when named with --guest.
    by_default: bool = True


VARIANTS = [
    *(Variant(arch if suite == HOST_SUITE else f"{arch}-{suite}", arch, suite=suite)
      for arch in ("x86_64", "arm64") for suite in KERNEL_LINES),
    Variant("mipsel", "mipsel"),
    Variant("armhf-virt", "armhf-virt"),
    Variant("armhf-vexpress", "armhf-vexpress"),
    # Debian 11's armmp kernel on both boards: booted when named, to keep
    # CI's boots within their time.
    Variant("armhf-virt-bullseye", "armhf-virt", suite="bullseye", by_default=False),
    Variant("armhf-vexpress-bullseye", "armhf-vexpress", suite="bullseye", by_default=False),
    # Two of six boots here hung, most likely in qemu's system timer (see
    # the board's entry in harness/arches.py).
    Variant("armel-raspi1ap", "armel-raspi1ap", by_default=False),
]


def resident_checks(report: Report) -> list[Check]:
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
        ready_within_bound(report),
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


def script_stop_check(report: Report) -> Check:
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


@guarded
def daemon_checks(report: Report) -> list[Check]:
    """A starved boot with the daemon."""
    checks = machine_checks(report)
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
    checks.append(credited_handoff_check(report))
    # Nothing follows in the window: the kernel, ready, wants no more.
    until, after = report.handoffs_until_ready, report.handoffs_after_window
    checks.append(Check(
        f"{report.name}: no hand-off follows the one that made the kernel ready",
        bool(report.ready) and until is not None and after == until,
        f"RNDADDENTROPY requests traced until ready: {until}, until the window's end: {after}"
        if until is not None else "no count at readiness: " + report.describe_failure()))
    checks += reader_checks_after_handoff(report)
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


def credited_handoff_check(report: Report) -> Check:
    """The kernel needs 256 bits; a credited block's credit is far more, and
    nothing else credits: so the kernel gets ready at the daemon's first
    credited hand-off. A block that failed a health test is handed off
    credited 0, and its line (one a block) says so on the console: every
    hand-off before that one must have its line, and the wait of the
    readers, which told them apart by the daemon's writes in the kernel's
    trace, must have counted as many."""
    until = report.handoffs_until_ready
    zeroed = report.zeroed_until_ready
    waited = report.zeroed_before_credited
    return Check(
        f"{report.name}: the kernel gets ready at the daemon's first credited hand-off, every "
        f"block before it credited 0 with its health line",
        bool(report.ready) and until == len(zeroed) + 1
        and (waited is None or waited == len(zeroed)),
        (f"RNDADDENTROPY requests traced from the start until ready: {until}; health lines "
         f"before readiness: {len(zeroed)}"
         + (f" ({'; '.join(zeroed)})" if zeroed else "")
         + (f"; the readers' wait counted {waited} credited 0 before "
            + (f"hand-off {report.first_credited}" if report.first_credited else
               "the bound's end") if waited is not None else "")
         if until is not None else
         "the kernel traced no hand-offs (no syscall trace events)" if report.tracing is False
         else "no count at readiness: " + report.describe_failure())
        + ("" if report.ready else "; the kernel never got ready"))


def reader_text(reader: dict[str, str] | None) -> str:
    if reader is None:
        return "it did not report"
    return (f"got {reader.get('got')} bytes (error {reader.get('error')}), kernel ready before "
            f"the call: {reader.get('ready_before')}, after: {reader.get('ready_after')}, "
            f"blocked {reader.get('blocked')} s, CPU {reader.get('cpu')} s")


def reader_checks_after_handoff(report: Report) -> list[Check]:
    """Readers started once the daemon's first credited hand-off has
    returned: the kernel is ready for them, they get their bytes at once."""
    checks = []
    for kind in READER_KINDS:
        reader = report.reader(kind)
        passed = (reader is not None and reader.get("got") == "32"
                  and reader.get("ready_before") == "1" and reader.get("ready_after") == "1"
                  and float(reader.get("blocked", "inf")) < NO_STALL_S)
        if kind == "urandom":
            passed = passed and not report.reader_warnings()
        checks.append(Check(
            f"{report.name}: a {kind} reader after the daemon's first credited hand-off is "
            f"seeded and does not stall (under {NO_STALL_S} s)",
            passed,
            reader_text(reader)
            + (f"; the hand-off it waited for: {report.handoff_wait.strip()}"
               if report.handoff_wait else
               "; no credited hand-off within the bound" if report.handoff_wait == "" else "")
            + (f"; blocks credited 0 first: {'; '.join(report.zeroed_until_ready)}"
               if report.zeroed_until_ready else "")
            + ("; " + "; ".join(report.reader_warnings())
               if kind == "urandom" and report.reader_warnings() else "")
            + ("" if reader else "; " + report.describe_failure())))
    return checks


@guarded
def lone_reader_checks(report: Report, kind: str, line: KernelLine) -> list[Check]:
    """A reader alone, started by the init right away, no daemon: the
    kernel seeds itself in the read, or (5.10's /dev/urandom) hands out
    unseeded bytes and stays unready."""
    checks = machine_checks(report)
    reader = report.reader(kind)
    call = report.reader_call_s(kind)
    ready = report.ready_s
    delay = ready - call if ready is not None and call is not None else None
    unready_before = reader is not None and reader.get("ready_before") == "0"
    allowance = ARCHES[report.arch].self_seed_s or SELF_SEED_S
    if kind != "urandom" or line.urandom_read_seeds:
        checks.append(Check(
            f"{report.name}: a {kind} reader alone makes the {line.name} kernel seed itself "
            f"within {allowance} s",
            unready_before and reader.get("got") == "32" and reader.get("ready_after") == "1"
            and delay is not None and 0 <= delay <= allowance,
            reader_text(reader) + (f"; 'crng init done' {delay:.2f} s after its call"
                                   if delay is not None else "; the kernel never got ready")
            + ("" if reader else "; " + report.describe_failure())))
    else:
        finished = report.ready is not None
        checks.append(Check(
            f"{report.name}: a {kind} reader alone gets unseeded bytes from the {line.name} "
            f"kernel, which says so and stays unready for {report.bound} s",
            unready_before and reader.get("got") == "32" and reader.get("ready_after") == "0"
            and bool(report.reader_warnings()) and finished and not report.ready
            and ready is None,
            reader_text(reader) + f"; the kernel's warning: "
            + ("; ".join(report.reader_warnings()) or "none")
            + (f"; ready at {ready:.2f} s" if ready is not None else
               "; not ready within the bound" if finished
               else "; the wait did not end: " + report.describe_failure())))
    return checks


@guarded
def control_checks(report: Report) -> list[Check]:
    """A starved boot without a daemon."""
    checks = machine_checks(report)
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


@guarded
def demand_checks(report: Report, line: KernelLine) -> list[Check]:
    """60 s of a consumer draining /dev/random: alone, the kernel seeds
    itself in its first read; beside the daemon, the kernel no longer calls
    for entropy once ready, and the daemon ends in its wait."""
    checks = machine_checks(report)
    drain = report.drain or {}
    got = int(drain.get("got", "0") or 0)
    first = drain.get("first", "none")
    allowance = ARCHES[report.arch].self_seed_s or SELF_SEED_S
    drained = (f"the consumer got {got} bytes in {drain.get('seconds', '?')} s in "
               f"{drain.get('reads', '?')} reads, its first after {first} s"
               if drain else "the consumer did not report: " + report.describe_failure())
    if report.mode == "none":
        checks.append(Check(
            f"{report.name}: a consumer draining /dev/random alone makes the {line.name} kernel "
            f"seed itself in its first read, within {allowance} s, and gets its bytes",
            got > 0 and first != "none" and float(first) <= allowance
            and drain.get("ready_before") == "0" and drain.get("ready_after") == "1",
            drained))
        return checks
    looks = [w for w in report.writable if w.get("ready") == "1"]
    start, end = report.handoffs.get("demand_start"), report.handoffs.get("demand_end")
    handoffs = end - start if start is not None and end is not None and start >= 0 else None
    # Blocks credited 0 in the demand are honest; the credited one that made
    # the kernel ready is the only one it wants.
    zeroed = report.zeroed_before("demand_end")[len(report.zeroed_before("demand_start")):]
    wakeups = report.window("voluntary")
    checks.append(Check(
        f"{report.name}: beside a consumer draining /dev/random, the {line.name} kernel no longer "
        f"calls for entropy once ready, and the daemon makes at most one credited hand-off and "
        f"ends in its wait",
        got > 0 and bool(report.ready) and bool(looks)
        and all(w.get("writable") == "0" for w in looks)
        and handoffs is not None and handoffs - len(zeroed) <= 1 and wakeups == 0,
        f"{drained}; /dev/random writable in {sum(w.get('writable') == '1' for w in looks)} of "
        f"{len(looks)} looks once ready; hand-offs in the demand: {handoffs}"
        + (f", {len(zeroed)} of them credited 0 ({'; '.join(zeroed)})" if zeroed else "")
        + f"; wake-ups in the {report.idle} s after: {wakeups}"
        + ("" if report.done else "; " + report.describe_failure())))
    checks.append(script_stop_check(report))
    return checks


def verdict_checks(name: str, findings: Findings, line: KernelLine) -> list[Check]:
    """The kernel check's reading of the cells says what their checks
    show: the kernel's driver, each reader's outcome and the verdict's
    control."""
    if not findings.booted:
        return []
    urandom = findings.reader("urandom").how
    outcomes = {kind: findings.reader(kind).how for kind in ("getrandom", "random")}
    verdict = findings.verdict()
    control = next((v for v in verdict if v.startswith("without quorvend")), "")
    lines = report_lines(findings)
    facts = findings.fact_lines()[1]
    return [Check(
        f"{name}: the kernel check's verdict says what the cells show of the {line.name} kernel",
        urandom == ("seeds" if line.urandom_read_seeds else "unseeded")
        and outcomes == {"getrandom": "seeds", "random": "seeds"}
        and findings.ready_alone() is False
        and control.startswith(f"without quorvend this kernel was not ready in {findings.bound} s;"
                               f" with it, ready ")
        and findings.writable_once_ready() is False
        and "no longer calls for entropy" in facts
        and not any("qvblock" in text or "qvreadat" in text for text in lines),
        f"/dev/urandom: {urandom}, getrandom: {outcomes['getrandom']}, /dev/random: "
        f"{outcomes['random']}; {facts}; verdict: {'; '.join(verdict) or 'none'}")]


@guarded
def untraced_checks(report: Report) -> list[Check]:
    """The quorvend cell on a kernel whose syscall trace the init leaves
    off: the readers wait for readiness instead of the first credited hand-off and
    are seeded, and the kernel check names the figure it could not get."""
    unmeasured = Findings({"quorvend": [report]}, report.bound).unmeasured()
    return [Check(
        f"{report.name}: without the syscall trace the readers wait for readiness, and the "
        f"kernel check says it could not count the hand-offs",
        report.tracing is False and bool(report.handoff_wait)
        and report.handoff_wait.startswith("untraced")
        and any("hand-offs were not counted" in text for text in unmeasured),
        f"tracing: {report.tracing}; the readers' wait: {report.handoff_wait or 'none'}; not "
        f"measured: {'; '.join(unmeasured) or 'nothing'}"
        + ("" if report.done else "; " + report.describe_failure()))] \
        + reader_checks_after_handoff(report)


def run_check_command(args: list[str], limit_s: int) -> dict:
    """python3 -m harness.check with the arguments, as a user runs it: its
    exit status, output and time, or None for a status where it was killed
    at the limit."""
    started = time.monotonic()
    try:
        done = subprocess.run([sys.executable, "-m", "harness.check", *args], cwd=SOURCE_DIR,
                              capture_output=True, text=True, timeout=limit_s)
        status, output = done.returncode, done.stdout + done.stderr
    except subprocess.TimeoutExpired as error:
        status, output = None, (error.stdout or b"").decode(errors="replace") \
            if isinstance(error.stdout, bytes) else (error.stdout or "")
    return dict(args=args, status=status, output=output, took_s=time.monotonic() - started)


def clear_line_check(ran: dict, what: str, wanted: str, within_s: float) -> Check:
    """A kernel the check cannot boot gets one line, which says why, and
    the exit status CANNOT_BOOT, soon."""
    said = [text for text in ran["output"].splitlines() if text.startswith("cannot boot ")]
    return Check(
        f"the kernel check gives {what} one clear line and exit status {CANNOT_BOOT}, within "
        f"{within_s:.0f} s",
        ran["status"] == CANNOT_BOOT and len(said) == 1 and wanted in said[0]
        and ran["took_s"] <= within_s,
        f"python3 -m harness.check {' '.join(ran['args'])}: exit status {ran['status']} after "
        f"{ran['took_s']:.0f} s, its line: {said[0] if said else 'none'}"
        + ("" if said else "; output: " + ran["output"].strip()[-300:]))


def request_checks(report: Report) -> list[Check]:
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
    status = exit_status(bg.exit_code) if bg and bg.state == "Z" else None
    checks.append(Check(
        f"{report.name}: as nobody, the first block is refused with EPERM and the daemon "
        f"ends with status 0",
        fg is not None and exit_status(fg.exit_code) == 0
        and refusal.endswith("ioctl(RNDADDENTROPY) failed: 1") and status == 0,
        f"foreground status {exit_status(fg.exit_code) if fg else '-'}, daemon's line "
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
        + (f", foreground status {exit_status(fg.exit_code)}" if fg else "")))
    return checks


@guarded
def smoke_checks(report: Report) -> list[Check]:
    """A boot whose kernel gets ready by itself."""
    return machine_checks(report) + resident_checks(report) + request_checks(report)


@guarded
def busy_checks(report: Report) -> list[Check]:
    """quorvend beside a process that never sleeps: the load may cost it
    credit (blocks credited 0, or none credited within the bound), never a
    false hand-off. Whatever the credit, every hand-off before readiness
    (or within the bound) has its health line, and the first credited one
    makes the kernel ready; the start script stops the daemon."""
    until = report.handoffs_until_ready
    zeroed = report.zeroed_until_ready
    held = (until is not None and (until == len(zeroed) + 1 if report.ready
                                   else until == len(zeroed)))
    return machine_checks(report) + [Check(
        f"{report.name}: beside a process that never sleeps, every hand-off before readiness is "
        f"credited 0 with its health line, and the first credited one makes the kernel ready",
        report.busy_pid is not None and report.ready is not None and held,
        f"busy process {report.busy_pid or 'not started'}; "
        + (f"RNDADDENTROPY requests until " + ("ready" if report.ready else "the bound")
           + f": {until}; health lines before: {len(zeroed)}"
           + (f" ({'; '.join(zeroed)})" if zeroed else "")
           + (f"; ready {report.start_to_ready_s:.2f} s after the daemon's start, at its "
              f"{ordinal(until)} hand-off" if report.ready and report.start_to_ready_s is not None
              and until else "; no credited block within the bound" if report.ready is False
              else "")
           if until is not None else "no count at readiness: " + report.describe_failure()))
    ] + [script_stop_check(report)]


def ready_within_bound(report: Report) -> bool:
    """Whether the kernel got ready within the bound of the daemon's start."""
    delay = report.start_to_ready_s
    return bool(report.ready) and delay is not None and 0 <= delay <= report.bound


def cell_checks(cell: Cell, line: KernelLine):
    """The checks of the boot of one cell of the kernel check."""
    if cell.busy:
        return busy_checks
    if cell.demand:
        return lambda report: demand_checks(report, line)
    if cell.mode == "quorvend":
        return daemon_checks
    if cell.readers:
        return lambda report: lone_reader_checks(report, cell.readers[0], line)
    return control_checks


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--guest", action="append", choices=[v.name for v in VARIANTS],
                        help="boot only this guest (repeatable; default: all but "
                             + ", ".join(v.name for v in VARIANTS if not v.by_default) + ")")
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds the kernel may take to get ready after the daemon's "
                             "start; the control boot waits as long (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds the ready daemon is watched (default 20)")
    parser.add_argument("--jobs", type=int, default=0,
                        help=f"boots at a time (default: {BOOTS_PER_CORE} per processor, "
                             f"{machine_jobs(1000, BOOTS_PER_CORE)} here)")
    parser.add_argument("--work", type=Path, metavar="DIR",
                        help="put every build, download, image and log below DIR (default: "
                             "build-* folders of the source tree)")
    args = parser.parse_args()
    variants = [v for v in VARIANTS if v.name in args.guest] if args.guest else \
        [v for v in VARIANTS if v.by_default]

    # Each starved kernel's boots are the kernel check's cells; each cell's
    # boot gets its checks, and the check's reading of them all one more.
    runs, kernels = [], []
    try:
        use_work(args.work)
        for variant in variants:
            arch = ARCHES[variant.arch]
            guest = prepare(arch, kernel_args=variant.kernel_args, suite=variant.suite)
            if arch.starved:
                line = KERNEL_LINES[variant.suite]
                # The busy machine's cell once, on the host's own kernel.
                cells = runs_for(guest, variant.name, args.bound, args.idle,
                                 [c for c in CELLS if not c.busy or variant.name == host_arch().name])
                kernels.append((variant, line, [run_args["name"] for _, run_args in cells]))
                for cell, run_args in cells:
                    runs.append((cell_checks(cell, line), run_args))
                # The fallback where the kernel has no syscall trace, once.
                if variant.name == host_arch().name:
                    untraced = dataclasses.replace(guest,
                                                   kernel_args=(*guest.kernel_args, "qvtrace=0"))
                    runs += [(untraced_checks, run_args) for _, run_args in runs_for(
                        untraced, f"{variant.name}-untraced", args.bound, args.idle,
                        [c for c in CELLS if c.key == "quorvend"])]
            else:
                runs.append((smoke_checks, dict(guest=guest, name=f"{variant.name}-smoke",
                                                mode="quorvend", requests=True, bound=args.bound,
                                                idle=args.idle)))
        # The clear line, on a file and a program that are no kernels (no
        # boot: the check refuses the file, qemu the program), and on the
        # host release's kernel with its console away from the serial
        # port, booted once with nothing started: its console stays
        # silent, and the check must say so after the architecture's
        # allowance to reach /init, not at any cell's bound.
        here = host_arch()
        not_a_kernel = boot_dir() / "not-a-kernel"
        not_a_kernel.write_text("This is a text file, not a kernel image.\n" * 64)
        program = build_reader(here)
        silent_within = here.boot_allowance_s + 120
        # One after another: each builds the guest's image as the check does.
        commands = [
            (("a file that is not a kernel", "is not a kernel image", 60),
             dict(args=["--kernel", str(not_a_kernel)], limit_s=120)),
            (("a program that is not a kernel", "qemu could not start it", 300),
             dict(args=["--kernel", str(program), "--cell", "nothing"], limit_s=600)),
            (("a kernel whose console is not the serial port",
              "printed nothing on the guest's serial port", silent_within),
             dict(args=["--console", "tty0", "--cell", "nothing", "--bound", str(args.bound)],
                  limit_s=silent_within + 600)),
        ]
    except SetupError as error:
        setup_failed(error)

    jobs = args.jobs or machine_jobs(len(runs), BOOTS_PER_CORE)
    log(f"boot: {len(runs)} boots, {jobs} at a time ({', '.join(r['name'] for _, r in runs)}), "
        f"and {len(commands)} runs of the kernel check on what it cannot boot; bound "
        f"{args.bound} s, idle window {args.idle} s")
    started = time.monotonic()
    # The check's runs first: the silent boot's wait overlaps the others.
    jobs_done = boot_many(lambda call, kwargs: call(**kwargs),
                          [dict(call=lambda: [run_check_command(**c) for _, c in commands],
                                kwargs={})]
                          + [dict(call=boot, kwargs=r) for _, r in runs], jobs)
    ran_commands, reports = jobs_done[0], jobs_done[1:]
    # A daemon's blocks can fail the health tests for the whole bound (kept
    # bits that run long or lean one way, which a loaded or an idle host
    # gives its guests in stretches): that is the daemon being honest, and
    # says nothing of the kernel or the daemon's start. Such a boot is
    # booted once more, after the rest, and judged by that boot; one that
    # was not ready for any other reason is judged as it is.
    again = [index for index, (_, run_args) in enumerate(runs)
             if run_args.get("mode") == "quorvend" and not run_args.get("busy")
             and not ready_within_bound(reports[index]) and reports[index].zeroed_until_ready]
    for index in again:
        log(f"boot: {reports[index].name}: no block credited within the bound, "
            f"{len(reports[index].zeroed_until_ready)} credited 0 "
            f"({', '.join(dict.fromkeys(reports[index].zeroed_until_ready))}): booted once more")
    if again:
        for index, report in zip(again, boot_many(boot, [runs[i][1] for i in again], jobs)):
            reports[index] = report

    checks = []
    for (check, _), report in zip(runs, reports):
        checks += check(report)
    by_name = {report.name: report for report in reports}
    for variant, line, names in kernels:
        findings = Findings({name.removeprefix(f"{variant.name}-"): [by_name[name]]
                             for name in names}, args.bound)
        checks += verdict_checks(variant.name, findings, line)
        log(f"boot: {variant.name}: the kernel check's words:")
        for text in report_lines(findings):
            log(f"  {text}")
    for (what, ran) in zip(commands, ran_commands):
        checks.append(clear_line_check(ran, *what[0]))
    for report in reports:
        if report.mode != "none" and report.start_to_ready_s is not None:
            cpu = report.cpu_until_ready_s
            log(f"boot: {report.name}: kernel {report.kernel_release} "
                f"(pool {report.random_driver.get('poolsize', '?')} bits, "
                f"write_wakeup_threshold "
                f"{report.random_driver.get('write_wakeup_threshold', '?')}); daemon started "
                f"{report.start_s:.2f} s after boot, kernel ready "
                f"{report.start_to_ready_s:.2f} s later; daemon CPU until then "
                + (f"{cpu:.2f} s" if cpu is not None else "?")
                + f", largest Rss seen (smaps_rollup) {report.peak_resident_kb} kB; "
                + (f"blocks credited 0 before readiness: {'; '.join(report.zeroed_until_ready)}; "
                   if report.zeroed_until_ready else "")
                + f"qemu ran {report.elapsed_s:.0f} s")
        elif report.readers:
            first = report.reader_call_s(report.readers[0].get("kind", ""))
            log(f"boot: {report.name}: kernel {report.kernel_release}; "
                + "; ".join(f"{r.get('kind')} reader: {reader_text(r)}"
                            for r in report.readers)
                + (f"; ready {report.ready_s - first:.2f} s after its call"
                   if report.ready_s is not None and first is not None else
                   "; not ready")
                + f"; qemu ran {report.elapsed_s:.0f} s")
    return tally("boot", checks, [r.log_path for r in reports], started)


if __name__ == "__main__":
    sys.exit(main())
