#!/usr/bin/env python3
"""Does this kernel need quorvend? Boots the kernel in the starved guest of
the boot tests (qemu TCG, 1 vCPU, a busybox initramfs, no RNG device, the
CPU and the boot loader distrusted) once for each cell below, side by side,
and says in plain words what its random driver did in each, with the
figures:

  nothing          nothing started: does the kernel get ready by itself?
  urandom          a program that reads /dev/urandom once, nothing before it
  getrandom        a program that calls a blocking getrandom(), nothing before it
  random           a program that reads 32 bytes of /dev/random, nothing before it
  quorvend         quorvend started, then the three readers after its first
                   credited hand-off (a block the health tests failed is handed
                   off credited 0: the kernel gets nothing from it)
  busy             quorvend started beside a process that never sleeps, on the
                   guest's one processor: how many of its blocks a busy machine
                   gets credited, and how soon the first
  demand           60 s of a consumer draining /dev/random, no daemon
  demand-quorvend  the same beside quorvend

and the driver's facts: its pool's size, the level below which it calls
for entropy, and whether /dev/random still calls (polls writable) once the
kernel is ready.

Run as root from the top of the source tree:
    python3 -m harness.check [--kernel FILE] [--arch NAME] [--dtb FILE]
                             [--console DEVICE] [--cell NAME]... [--bound S] [--work DIR]
Without --kernel it boots the host's own Debian kernel package (downloaded
and unpacked into build-boot/cache/, never installed), or with --suite
another release's; --work DIR puts every build, image, cache and log below
DIR instead of the source tree's build-* folders, so that the check runs
from a read-only checkout. --arch is the guest's architecture (default the host's),
--dtb the device tree of a board that needs one, --console the serial
console's device (default the architecture's: ttyS0, ttyAMA0). Every cell is
bounded: a cell that could not finish is named, with why. Console logs:
build-boot/logs/RUN/check-*.log, RUN the run's own folder (its start's time
and the process id), so that a second run leaves the first one's.

Exit status: 0 the verdict was given (some figures may be missing, and are
named); 2 setup failed; 3 the kernel cannot boot in this guest (one line
says what it lacks).

The boot test (tests/boot/boot_test.py) runs these same cells on each
Debian kernel and checks them; the boot benchmark's matrix adds its cells
to them (bench/boot/boot_bench.py).
"""

from __future__ import annotations

import argparse
import gzip
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from .arches import ARCHES, KERNEL_SUITES, Arch, host_arch
from .checks import setup_failed
from .console import Report, ordinal
from .host import HOST_SUITE, SetupError, is_root, log, use_work
from .peer import PEER_PACKAGE
from .qemu import Guest, boot, boot_many, log_dir, prepare

# The exit status of a kernel that cannot boot in the guest.
CANNOT_BOOT = 3

# How long the demand cells' consumer drains /dev/random.
DEMAND_S = 60

# A reader "stalls" when its call takes longer than this.
NO_STALL_S = 0.25

# The three one-shot readers (harness/guest/reader.c), in the order the
# quorvend cell runs them after its first credited hand-off.
READER_KINDS = ("urandom", "random", "getrandom")
# The bytes each asks for.
READER_BYTES = 32


@dataclass(frozen=True)
class Cell:
    """One boot of a kernel: which daemon the init starts (or none), which
    readers and when (right after the start, "init", or after the first
    credited hand-off, "handoff"), the seconds of the draining consumer, and
    whether a process that never sleeps runs beside the daemon."""
    key: str
    label: str
    mode: str
    readers: tuple[str, ...] = ()
    read_at: str = "init"
    demand: int = 0
    busy: bool = False


CELLS = (
    Cell("nothing", "nothing started", "none"),
    Cell("urandom", "a /dev/urandom reader alone", "none", ("urandom",)),
    Cell("getrandom", "a blocking getrandom() alone", "none", ("getrandom",)),
    Cell("random", "a /dev/random read alone", "none", ("random",)),
    Cell("quorvend", "quorvend, then the readers after its first credited hand-off",
         "quorvend", READER_KINDS, "handoff"),
    Cell("busy", "quorvend beside a process that never sleeps", "quorvend", busy=True),
    Cell("demand", f"{DEMAND_S} s of /dev/random demand, no daemon", "none", demand=DEMAND_S),
    Cell("demand-quorvend", f"{DEMAND_S} s of /dev/random demand beside quorvend", "quorvend",
         demand=DEMAND_S),
)
CELL_KEYS = tuple(cell.key for cell in CELLS)
# The peer's cell, for the watch command and the benchmark's matrix.
PEER_CELL = Cell("peer", f"{PEER_PACKAGE}, then the readers after its first credited hand-off",
                 "peer", READER_KINDS, "handoff")


def runs_for(guest: Guest, prefix: str, bound: int, idle: int, cells=CELLS,
             boots: int = 1) -> list[tuple[Cell, dict]]:
    """The boots of the cells on one guest: (cell, boot's arguments), named
    PREFIX-CELL (and -N for more than one boot a cell)."""
    return [(cell, dict(guest=guest, name=f"{prefix}-{cell.key}" + (f"-{n}" if boots > 1 else ""),
                        mode=cell.mode, bound=bound, idle=idle, readers=cell.readers,
                        read_at=cell.read_at, demand=cell.demand, busy=cell.busy))
            for cell in cells for n in range(1, boots + 1)]


# ---------------------------------------------------------- a kernel file

def _elf_machine(data: bytes) -> str | None:
    if data[:4] != b"\x7fELF" or len(data) < 20:
        return None
    order = "little" if data[5] == 1 else "big"
    return {3: "x86", 62: "x86_64", 183: "arm64", 40: "arm", 8: "mips"}.get(
        int.from_bytes(data[18:20], order), "another")


def kernel_kind(data: bytes) -> str | None:
    """What a file's first bytes say it is, as an architecture's name of
    the kernel images qemu loads: "x86" (a bzImage), "arm64" (an Image),
    "arm" (a zImage), an ELF file's machine, "gzip" (a compressed file, to
    look into: Debian's arm64 vmlinuz is one), or None for none of them."""
    if data[0x202:0x206] == b"HdrS":
        return "x86"
    if data[0x38:0x3c] == b"ARM\x64":
        return "arm64"
    if int.from_bytes(data[0x24:0x28], "little") == 0x016F2818:
        return "arm"
    if data[:2] == b"\x1f\x8b":
        return "gzip"
    machine = _elf_machine(data)
    return f"ELF {machine}" if machine else None


# The kinds each architecture's qemu boots with -kernel.
LOADABLE = {
    "x86_64": {"x86", "ELF x86_64", "ELF x86"},
    "arm64": {"arm64", "ELF arm64"},
    "mipsel": {"ELF mips"},
    "armhf-virt": {"arm", "ELF arm"}, "armhf-vexpress": {"arm", "ELF arm"},
    "armel-raspi1ap": {"arm", "ELF arm"},
}
# The --arch that boots a kind.
ARCH_OF_KIND = {"x86": "x86_64", "ELF x86_64": "x86_64", "arm64": "arm64", "ELF arm64": "arm64",
                "arm": "armhf-virt", "ELF arm": "armhf-virt", "ELF mips": "mipsel"}


def refuse_file(path: Path, arch: Arch) -> str | None:
    """Why a file cannot be booted as this architecture's kernel, before
    any boot; None where qemu may load it."""
    if not path.is_file():
        return "it is not a file"
    with path.open("rb") as kernel:
        data = kernel.read(4096)
    kind = kernel_kind(data)
    if kind == "gzip":
        # Debian's arm64 vmlinuz is a compressed Image, which qemu takes.
        try:
            with path.open("rb") as kernel, gzip.GzipFile(fileobj=kernel) as inner:
                kind = kernel_kind(inner.read(4096))
        except (OSError, EOFError):
            kind = None
    if kind is None:
        return (f"it is not a kernel image: it has no Linux boot header (bzImage, arm64 "
                f"Image, ARM zImage) and is not an ELF file")
    if kind in LOADABLE.get(arch.name, set()):
        return None
    other = ARCH_OF_KIND.get(kind)
    return (f"it is a kernel image for {kind.removeprefix('ELF ')}, not for {arch.name}"
            + (f": boot it with --arch {other}" if other else ""))


def why_not_booted(report: Report, serial: str, console: str | None = None) -> str:
    """What a guest that never started /init lacked, from its console:
    serial is the architecture's serial port, console the kernel's console
    if another was asked for."""
    lines = report.lines
    for line in lines:
        if line.startswith("QVB error no devtmpfs"):
            return "the kernel cannot mount devtmpfs, which the guest's /init needs (CONFIG_DEVTMPFS)"
    qemu_said = [line for line in lines if line.startswith("qemu-system-")]
    if qemu_said:
        return f"qemu could not start it: {qemu_said[0].split(': ', 1)[-1]}"
    kernel = [line for line in lines if not line.startswith("[harness]")]
    if not kernel:
        return (f"the kernel printed nothing on the guest's serial port ({serial}) in "
                f"{report.elapsed_s:.0f} s: "
                + (f"its console, console={console}, is not that port"
                   if console and console != serial else
                   f"it has no console there (it needs console={serial} and a serial driver for "
                   f"this board; --console names another device)")
                + ", or it did not start at all")
    for needle, what in (
            ("Unable to mount root fs", "it did not unpack the guest's initramfs (no initramfs "
                                        "support, CONFIG_BLK_DEV_INITRD, or no gzip for it)"),
            ("No working init found", "it found no /init it could run"),
            ("Failed to execute /init", "it could not run the guest's /init (programs of this "
                                        "architecture: CONFIG_BINFMT_ELF, CONFIG_BINFMT_SCRIPT)")):
        hit = next((line for line in lines if needle in line), None)
        if hit:
            return f"{what}; its line: '{hit.strip()}'"
    panic = next((line for line in lines if "Kernel panic" in line), None)
    if panic:
        return f"the kernel panicked before /init: '{panic.strip()}'"
    last = kernel[-1].strip()
    how = ("was killed at its time limit" if report.killed
           else f"ended after {report.elapsed_s:.0f} s")
    return f"the kernel never started /init; qemu {how}; its last line: '{last[:160]}'"


# ---------------------------------------------------------- what the cells show

def _f(value: float | None, digits: int = 2) -> str:
    return "?" if value is None else f"{value:.{digits}f}"


def _median(values) -> float | None:
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


@dataclass
class ReaderOutcome:
    """What a one-shot reader alone did: "seeds" (the kernel seeded itself
    in its call), "unseeded" (bytes of an unready kernel), "blocked" (no
    return in the bound), "empty" (it returned without its bytes), "ready"
    (the kernel was ready before it), or "" (no report)."""
    how: str
    stall_s: float | None = None
    ready_after_call_s: float | None = None
    got: str = ""


def reader_outcome(report: Report | None, kind: str) -> ReaderOutcome:
    if report is None:
        return ReaderOutcome("")
    reader = report.reader(kind)
    if reader is None:
        return ReaderOutcome("blocked" if report.readers_running else "")
    call = report.reader_call_s(kind)
    delay = report.ready_s - call if report.ready_s is not None and call is not None else None
    stall = float(reader.get("blocked", "nan"))
    if reader.get("ready_before") == "1":
        how = "ready"
    elif reader.get("got") != "32":
        how = "empty"
    elif reader.get("ready_after") == "1":
        how = "seeds"
    else:
        how = "unseeded"
    return ReaderOutcome(how, stall, delay, reader.get("got", ""))


def finished(report: Report | None) -> bool:
    return report is not None and report.done


def served(reader: dict[str, str]) -> bool:
    """Whether a reader got bytes at once from a kernel ready before its
    call: served, even short of the 32 asked for, as the old driver's
    /dev/random reads out of its blocking pool."""
    try:
        return (reader.get("ready_before") == "1" and int(reader.get("got", "0")) > 0
                and float(reader.get("blocked", "inf")) < NO_STALL_S)
    except ValueError:
        return False


def short_read(reader: dict[str, str]) -> str | None:
    """A served /dev/random read that got fewer bytes than it asked for, in
    words, or None."""
    if reader.get("kind") != "random" or not served(reader):
        return None
    got = int(reader["got"])
    return (f"{got} of {READER_BYTES} bytes at once: the old driver's blocking pool"
            if got < READER_BYTES else None)


def tests_words(tests: list[str]) -> str:
    """The tests of blocks credited 0, in order; more than three as a count
    of each, in the order of their first alarm."""
    if len(tests) <= 3:
        return ", ".join(tests)
    return ", ".join(f"{test} in {tests.count(test)}" for test in dict.fromkeys(tests))


def zeroed_words(tests: list[str]) -> str:
    """The blocks credited 0 before a credited one, with their alarms."""
    if len(tests) == 1:
        return f"its first block failed the {tests[0]} test and was credited 0 bits"
    return (f"its first {len(tests)} blocks failed the health tests ({tests_words(tests)}) and "
            f"were credited 0 bits")


def readiness_words(report: Report) -> str:
    """When one boot's daemon made the kernel ready, at which hand-off, and
    the blocks credited 0 before it."""
    delay, until = report.start_to_ready_s, report.handoffs_until_ready
    zeroed = report.zeroed_until_ready
    if zeroed and until == len(zeroed) + 1:
        return (f"{zeroed_words(zeroed)}; ready at its {ordinal(until)} hand-off, "
                f"{_f(delay, 1)} s after its start")
    text = f"ready {_f(delay, 1)} s after its start"
    if until == 1:
        return text + ", at its first hand-off"
    if until is not None:
        return text + f", after {until} hand-offs" + (f", {len(zeroed)} of them credited 0 ("
                                                      f"{tests_words(zeroed)})" if zeroed else "")
    return text + (f"; {zeroed_words(zeroed)}" if zeroed else "")


def window_words(report: Report, what: str, driver: dict[str, str]) -> str | None:
    """The daemon's wake-ups in the window after readiness (or after the
    demand), with their reason: the hand-offs in it and the pool they left."""
    wakeups = report.window("voluntary")
    if wakeups is None:
        return None
    text = f"then {wakeups} wake-ups in the {report.idle} s {what}"
    if wakeups == 0:
        return text + " (back in its wait)"
    begin, end = report.handoffs.get("idle_start", -1), report.handoffs.get("idle_end", -1)
    pool = report.writable[-1].get("entropy_avail") if report.writable else None
    if begin < 0 or end < 0:
        return text
    reason = (f"{end - begin} hand-off{'s' if end - begin != 1 else ''} in that window"
              if end > begin else "no hand-off in that window: a block still being collected")
    if pool is not None:
        reason += (f", the pool then at {pool} of {driver.get('poolsize', '?')} bits (the kernel "
                   f"calls for entropy below {driver.get('write_wakeup_threshold', '?')})")
    return f"{text}: {reason}"


@dataclass
class Findings:
    """One kernel's cells (a list of boots each) read as a user asks:
    every figure once, the verdict in plain words."""
    cells: dict[str, list[Report]]
    bound: int

    def first(self, key: str) -> Report | None:
        boots = self.cells.get(key) or []
        return next((r for r in boots if r.started), boots[0] if boots else None)

    @property
    def reports(self) -> list[Report]:
        return [r for boots in self.cells.values() for r in boots]

    @property
    def booted(self) -> bool:
        return any(r.started for r in self.reports)

    @property
    def release(self) -> str:
        return next((r.kernel_release for r in self.reports if r.kernel_release), "?")

    def driver(self) -> dict[str, str]:
        return next((r.random_driver for r in self.reports if r.random_driver), {})

    def writable_once_ready(self) -> bool | None:
        """Whether /dev/random polled writable in a look taken once the
        kernel was ready, None where no such look was taken."""
        looks = [w for r in self.reports for w in r.writable if w.get("ready") == "1"]
        if not looks:
            return None
        return any(w.get("writable") == "1" for w in looks)

    def ready_alone(self) -> bool | None:
        """Whether the kernel got ready with nothing started (None: the
        cell did not finish)."""
        nothing = self.cells.get("nothing") or []
        done = [r for r in nothing if r.ready is not None]
        if not done:
            return None
        return any(r.ready or r.ready_s is not None for r in done)

    def reader(self, kind: str) -> ReaderOutcome:
        """The outcome of the reader alone (the median stall of its boots)."""
        outcomes = [reader_outcome(r, kind) for r in self.cells.get(kind) or []]
        outcomes = [o for o in outcomes if o.how] or [ReaderOutcome("")]
        first = outcomes[0]
        return ReaderOutcome(first.how, _median(o.stall_s for o in outcomes),
                             _median(o.ready_after_call_s for o in outcomes), first.got)

    def daemon(self, key: str = "quorvend") -> list[Report]:
        return [r for r in self.cells.get(key) or [] if r.start_to_ready_s is not None]

    def unmeasured(self) -> list[str]:
        """The figures this kernel could not give, and why."""
        missing = []
        if any(r.tracing is False for r in self.reports):
            missing.append("hand-offs were not counted, and the readers of the quorvend cell "
                           "waited for readiness instead of the first credited hand-off: the "
                           "kernel has no syscall trace events (CONFIG_FTRACE_SYSCALLS)")
        tasks = [t for r in self.reports if r.mode != "none"
                 for ts in r.snaps.values() if ts for t in ts]
        if tasks and all(t.run_ns < 0 for t in tasks):
            missing.append("the daemon's CPU: the kernel has no /proc/PID/schedstat "
                           "(CONFIG_SCHED_INFO)")
        if tasks and all(t.rss_kb < 0 for t in tasks):
            missing.append("the daemon's memory: the kernel has no /proc/PID/smaps_rollup "
                           "(4.14 and later)")
        if any(w.get("writable") is None for r in self.reports for w in r.writable) or \
                (self.booted and not any(r.writable for r in self.reports)):
            missing.append("/dev/random's writability: the guest could not look at it")
        readers = [x for r in self.reports for x in r.readers]
        if readers and all(x.get("ready_before") == "-1" for x in readers):
            missing.append("readiness before and after each read: the kernel has no "
                           "getrandom() (3.17 and later); readiness comes from its log only")
        return missing

    def incomplete(self) -> list[str]:
        """The cells that could not finish, and why."""
        lines = []
        for key, boots in self.cells.items():
            for report in boots:
                if not report.done:
                    lines.append(f"{key}: {report.describe_failure()}")
        return lines

    # ------------------------------------------------------ the words

    def fact_lines(self) -> list[str]:
        driver = self.driver()
        writable = self.writable_once_ready()
        # The clock the daemon ran on, read as the kernel got ready (a kernel
        # may change it early in its boot).
        clock = next((r.clocksource for r in sorted(self.reports, key=lambda r: r.mode == "none")
                      if r.clocksource), "?")
        return [
            f"kernel {self.release}; clock source {clock}",
            f"random driver: input pool (poolsize) {driver.get('poolsize', '?')} bits, "
            f"write_wakeup_threshold {driver.get('write_wakeup_threshold', '?')} bits; "
            "/dev/random once the kernel is ready: "
            + ("not measured" if writable is None else
               "still calls for entropy (polls writable) whenever its pool is low" if writable
               else "no longer calls for entropy (never polled writable)"),
        ]

    def cell_lines(self) -> list[str]:
        """One line a cell, in plain words with its figures."""
        out = []
        alone = self.ready_alone()
        nothing = self.first("nothing")
        if "nothing" not in self.cells:
            pass
        elif alone is None:
            out.append("nothing started: the cell did not finish")
        elif alone:
            out.append(f"nothing started: ready on its own at {_f(nothing.ready_s)} s after boot")
        else:
            out.append(f"nothing started: not ready in {self.bound} s "
                       f"(entropy_avail {nothing.entropy_avail or '?'} bits at the end)")
        for kind, what in (("urandom", "a /dev/urandom reader"),
                           ("getrandom", "a blocking getrandom()"),
                           ("random", "a /dev/random read of 32 bytes")):
            if kind not in self.cells:
                continue
            outcome = self.reader(kind)
            report = self.first(kind)
            out.append(f"{what}, nothing before it: " + {
                "seeds": f"the kernel seeds itself in the call, which stalls "
                         f"{_f(outcome.stall_s)} s",
                "unseeded": "gets unseeded bytes"
                            + (" (the kernel says 'uninitialized urandom read')"
                               if report and report.reader_warnings() else "")
                            + (f"; the kernel is still not ready {self.bound} s later"
                               if report and report.ready is False else ""),
                "blocked": f"no return in {self.bound} s",
                "empty": f"returned {outcome.got or 'no'} bytes of 32"
                         + (f" after {_f(outcome.stall_s)} s" if outcome.stall_s else ""),
                "ready": "the kernel was ready before it",
                "": "the cell did not finish",
            }[outcome.how])
        if "quorvend" in self.cells:
            out.append("quorvend from the start: " + self.daemon_words())
        if "busy" in self.cells:
            out.append("quorvend beside a process that never sleeps: " + self.busy_words())
        if "demand" in self.cells or "demand-quorvend" in self.cells:
            out.append(f"{DEMAND_S} s of /dev/random demand (reads of up to 512 bytes, 10 ms "
                       f"apart): " + self.demand_words())
        return out

    def daemon_words(self, key: str = "quorvend") -> str:
        good = self.daemon(key)
        boots = self.cells.get(key) or []
        if not good:
            report = boots[0] if boots else None
            if report is not None and report.ready is False:
                tests = report.zeroed_until_ready
                count = report.handoffs_until_ready
                return (f"the kernel was not ready {self.bound} s after its start"
                        + (f": its {count} hand-off{'s' if count != 1 else ''}, every one "
                           f"credited 0 ({tests_words(tests)})" if tests and count == len(tests)
                           else f"; {len(tests)} of its blocks were credited 0 "
                                f"({tests_words(tests)})" if tests else ""))
            return "the cell did not finish"
        cpu = _median(r.cpu_until_ready_s for r in good)
        if len(good) == 1:
            text = readiness_words(good[0])
        else:
            until = _median(r.handoffs_until_ready for r in good)
            text = (f"ready {_f(_median(r.start_to_ready_s for r in good), 1)} s after its start"
                    + (", at its first hand-off" if until == 1 else
                       f", after {until:.0f} hand-offs" if until is not None else ""))
            zeroed = [r for r in good if r.zeroed_until_ready]
            if zeroed:
                tests = sorted({t for r in zeroed for t in r.zeroed_until_ready})
                text += (f"; in {len(zeroed)} of {len(good)} boots blocks were credited 0 first "
                         f"({', '.join(tests)}) and the kernel got ready at the first credited "
                         f"hand-off")
        text += f", {_f(cpu, 1)} CPU-s" if cpu is not None else ""
        text += self.readers_words(boots)
        if len(good) == 1:
            window = window_words(good[0], "after", self.driver())
            text += f"; {window}" if window else ""
        else:
            wakeups = _median(r.window("voluntary") for r in good)
            if wakeups is not None:
                text += f"; then {wakeups:.0f} wake-ups in {good[0].idle} s"
        return text

    def readers_words(self, boots: list[Report]) -> str:
        """What the readers after the first credited hand-off got."""
        text = ""
        unwaited = [r for r in boots if r.handoff_wait == ""]
        if unwaited:
            text += (f"; no credited hand-off came within {self.bound} s in {len(unwaited)} of "
                     f"{len(boots)} boots, and their readers did not run")
        readers = [x for r in boots for x in r.readers]
        if not readers:
            return text
        stalls = [float(x["blocked"]) for x in readers if "blocked" in x]
        if all(served(x) for x in readers):
            text += "; every reader after its first credited hand-off was served at once"
            text += f", in {max(stalls):.3f} s at most" if stalls else ""
        else:
            text += ("; not every reader after its first credited hand-off was served: "
                     + ", ".join(f"the {x.get('kind')} reader got {x.get('got', '?')} bytes in "
                                 f"{x.get('blocked', '?')} s, the kernel "
                                 + ("ready" if x.get("ready_before") == "1" else "not ready")
                                 + " before its call"
                                 for x in readers if not served(x)))
        shorts = [short_read(x) for x in readers if short_read(x)]
        if shorts:
            text += f" (/dev/random: {shorts[0]})"
        return text

    def busy_words(self) -> str:
        """What a process that never sleeps, beside the daemon, did to its
        credit and to the kernel's readiness."""
        report = self.first("busy")
        if report is None or (report.ready is None and not report.done):
            return "the cell did not finish"
        total = report.handoffs.get("idle_end", report.handoffs.get("ready", -1))
        zeroed = report.zeroed_before("idle_end")
        text = ""
        if total >= 0:
            text = (f"{total - len(zeroed)} block{'s' if total - len(zeroed) != 1 else ''} "
                    f"credited and {len(zeroed)} credited 0 by the window's end")
        elif zeroed:
            text = f"{len(zeroed)} blocks credited 0"
        if zeroed:
            text += f" (the first alarm: the {zeroed[0]} test)"
        if report.ready and report.start_to_ready_s is not None:
            text += ("; " if text else "") + readiness_words(report)
            alone = _median(r.start_to_ready_s for r in self.daemon("quorvend"))
            text += f" (without the busy process: {alone:.1f} s)" if alone is not None else ""
        elif report.ready is False:
            text += ("; " if text else "") + f"no credited block within {self.bound} s"
        return text

    def demand_words(self) -> str:
        parts = []
        for key, who in (("demand", "with nothing else"), ("demand-quorvend", "beside quorvend")):
            report = self.first(key)
            if report is None:
                continue
            drain = report.drain
            if drain is None or "got" not in drain:
                parts.append(f"{who}: the cell did not finish")
                continue
            got = int(drain["got"])
            rate = got / max(1, int(drain.get("seconds", DEMAND_S)))
            text = f"{who} the consumer got {got:,} bytes ({rate:,.1f} B/s)"
            if report.mode != "none":
                handoffs = (None if report.handoffs.get("demand_end", -1) < 0 or
                            report.handoffs.get("demand_start", -1) < 0 else
                            report.handoffs["demand_end"] - report.handoffs["demand_start"])
                cpu = report.window("run_ns", "demand_start", "demand_end")
                zeroed = report.zeroed_before("demand_end")[
                    len(report.zeroed_before("demand_start")):]
                text += (f"; quorvend made {handoffs if handoffs is not None else '?'} hand-offs"
                         + (f" ({len(zeroed)} credited 0: {tests_words(zeroed)})" if zeroed
                            else "")
                         + (f" and spent {cpu / 1e9:.1f} CPU-s" if cpu is not None and cpu >= 0
                            else "") + " in those seconds")
                window = window_words(report, "after the demand", self.driver())
                text += f", {window}" if window else ""
            parts.append(text)
        return "; ".join(parts)

    def control_sentence(self, key: str = "quorvend", who: str = "quorvend") -> str | None:
        """The daemon's cell against the control, nothing started."""
        alone = self.ready_alone()
        good = self.daemon(key)
        delay = _median(r.start_to_ready_s for r in good)
        if alone is False and delay is not None:
            zeroed = good[0].zeroed_until_ready if len(good) == 1 else []
            until = good[0].handoffs_until_ready
            return (f"without {who} this kernel was not ready in {self.bound} s; with it, "
                    f"ready {delay:.1f} s after the daemon's start"
                    + (f", at its {ordinal(until)} hand-off: {zeroed_words(zeroed)}"
                       if zeroed and until == len(zeroed) + 1 else ""))
        if alone:
            return (f"this kernel gets ready by itself, with nothing started: {who} adds "
                    f"nothing to its readiness")
        if alone is False and key in self.cells:
            return (f"without {who} this kernel was not ready in {self.bound} s, nor with "
                    f"it: {who} did not make it ready")
        return None

    def verdict(self) -> list[str]:
        """Whether this kernel needs quorvend, in plain words, citing the
        control (nothing started) and the cells behind it."""
        control = self.control_sentence()
        said = [control] if control else []
        urandom, getrandom, random = (self.reader(k) for k in ("urandom", "getrandom", "random"))
        hurt = []
        if urandom.how == "unseeded":
            hurt.append("a /dev/urandom reader gets unseeded bytes")
        for outcome, what in ((getrandom, "a blocking getrandom()"), (random, "a /dev/random read")):
            if outcome.how in ("blocked", "empty"):
                hurt.append(f"{what} does not return its bytes in {self.bound} s")
        selfseed = [(o, w) for o, w in ((urandom, "a /dev/urandom read"),
                                        (getrandom, "a getrandom() call"),
                                        (random, "a /dev/random read")) if o.how == "seeds"]
        readers_after = [x for r in self.cells.get("quorvend") or [] for x in r.readers]
        all_served = bool(readers_after) and all(served(x) for x in readers_after)
        shorts = [short_read(x) for x in readers_after if short_read(x)]
        if hurt:
            said.append("it helps here: with nothing before it, "
                        + (", ".join(hurt[:-1]) + " and " if len(hurt) > 1 else "") + hurt[-1]
                        + ("; every reader after quorvend's first credited hand-off was served"
                           + (f" (/dev/random: {shorts[0]})" if shorts else "")
                           if all_served else ""))
        if selfseed:
            said.append(("besides, " if hurt else "for readiness it is hardly needed: ")
                        + "the kernel seeds itself in "
                        + ", ".join(f"{w} ({_f(o.stall_s)} s)" for o, w in selfseed)
                        + "; quorvend spares only a reader after its first credited hand-off "
                          "that stall")
        demand = self.first("demand")
        beside = self.first("demand-quorvend")
        if demand and beside and demand.drain and beside.drain:
            alone_got, with_got = int(demand.drain.get("got", 0)), int(beside.drain.get("got", 0))
            if alone_got == 0 and with_got > 0:
                said.append(f"a consumer of /dev/random gets nothing without a daemon "
                            f"(0 bytes in {DEMAND_S} s) and {with_got / DEMAND_S:,.1f} B/s "
                            f"with quorvend, which feeds for as long as the consumer drains")
        if self.writable_once_ready():
            said.append("its /dev/random calls for entropy again whenever its pool is low: under "
                        "continuous demand quorvend keeps collecting")
        busy = self.first("busy")
        if busy is not None and busy.ready is not None and self.daemon("quorvend"):
            alone = _median(r.start_to_ready_s for r in self.daemon("quorvend"))
            zeroed = busy.zeroed_until_ready
            said.append("beside a process that never sleeps "
                        + (f"it made the kernel ready {busy.start_to_ready_s:.1f} s after its "
                           f"start, against {alone:.1f} s without"
                           if busy.ready and busy.start_to_ready_s is not None else
                           f"it made no credited block in {self.bound} s")
                        + (f", {len(zeroed)} block{'s' if len(zeroed) != 1 else ''} credited 0 "
                           f"first: a busy machine costs credit, never a false one"
                           if zeroed and busy.ready else ""))
        return said


def unbootable_line(findings: Findings, kernel: Path, serial: str, console: str | None) -> str:
    report = next(iter(findings.reports))
    return f"cannot boot {kernel} in this guest: {why_not_booted(report, serial, console)}"


def report_lines(findings: Findings, cells_run=CELLS) -> list[str]:
    """What the check prints for one kernel."""
    lines = [*findings.fact_lines(), ""]
    lines += [f"- {line}" for line in findings.cell_lines()]
    incomplete = findings.incomplete()
    if incomplete:
        lines += ["", "cells that could not finish:"] + [f"- {line}" for line in incomplete]
    unmeasured = findings.unmeasured()
    if unmeasured:
        lines += ["", "not measured on this kernel:"] + [f"- {line}" for line in unmeasured]
    verdict = findings.verdict()
    lines += ["", "verdict: " + ("; ".join(verdict) + "." if verdict else
                                 "the cells that finished say too little for one.")]
    return lines


def run_check(guest: Guest, prefix: str, bound: int, idle: int, cells=CELLS, jobs: int = 0,
              on_line=None, live: str | None = None) -> Findings:
    """Boots the cells on the guest side by side and reads them; on_line
    sees the live cell's console lines as they come."""
    runs = runs_for(guest, prefix, bound, idle, cells)
    for cell, args in runs:
        if cell.key == live and on_line is not None:
            args["on_line"] = on_line
    reports = boot_many(boot, [args for _, args in runs], jobs or len(runs))
    return Findings({cell.key: [report] for (cell, _), report in zip(runs, reports)}, bound)


def parse_args(argv=None, description: str = __doc__) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=description.split("\n\n")[0])
    parser.add_argument("--kernel", type=Path,
                        help="the kernel image to boot (default: the host's Debian kernel package)")
    parser.add_argument("--arch", choices=sorted(ARCHES), default=None,
                        help="the guest's architecture (default: the host's)")
    parser.add_argument("--dtb", type=Path, help="the device tree of a board that needs one")
    parser.add_argument("--console", help="the serial console's device (default: the "
                                          "architecture's, such as ttyS0 or ttyAMA0)")
    parser.add_argument("--suite", choices=list(KERNEL_SUITES), default=HOST_SUITE,
                        help="without --kernel: the Debian release whose kernel to boot")
    parser.add_argument("--cell", action="append", choices=CELL_KEYS,
                        help="boot only this cell (repeatable; default all)")
    parser.add_argument("--bound", type=int, default=120,
                        help="seconds each cell waits for readiness and for a reader (default 120)")
    parser.add_argument("--idle", type=int, default=20,
                        help="seconds a ready daemon is watched (default 20)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="boots at a time (default: all the cells at once)")
    add_work_option(parser)
    return parser.parse_args(argv)


def add_work_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--work", type=Path, metavar="DIR",
                        help="put every build, download, image and log below DIR (default: "
                             "build-* folders of the source tree)")


def main(argv=None) -> int:
    args = parse_args(argv)
    try:
        use_work(args.work)
        arch = ARCHES[args.arch] if args.arch else host_arch()
    except SetupError as error:
        setup_failed(error)
    if args.kernel is not None:
        refused = refuse_file(args.kernel, arch)
        if refused:
            print(f"cannot boot {args.kernel} in this guest: {refused}", flush=True)
            return CANNOT_BOOT
    if args.dtb is not None and not args.dtb.is_file():
        print(f"cannot boot in this guest: the device tree {args.dtb} is not a file", flush=True)
        return CANNOT_BOOT
    if arch.device_tree and args.kernel is not None and args.dtb is None:
        print(f"cannot boot {args.kernel} in this guest: the {arch.name} board needs its device "
              f"tree ({arch.device_tree}, from the kernel's build): give it with --dtb", flush=True)
        return CANNOT_BOOT
    if not is_root():
        setup_failed(SetupError("the check needs root (it installs packages and boots guests "
                                "with the daemon as root)"))
    cells = [c for c in CELLS if not args.cell or c.key in args.cell]
    try:
        guest = prepare(arch, suite=args.suite, kernel=args.kernel.resolve() if args.kernel else None,
                        device_tree=args.dtb.resolve() if args.dtb else None,
                        console=args.console)
    except SetupError as error:
        setup_failed(error)
    kernel = args.kernel or guest.kernel
    log(f"check: {len(cells)} boot{'s' if len(cells) > 1 else ''} of {kernel} side by side "
        f"under qemu TCG (a few minutes: the control alone waits {args.bound} s)")
    started = time.monotonic()
    findings = run_check(guest, f"check-{arch.name}", args.bound, args.idle, cells, args.jobs)
    if not findings.booted:
        print(unbootable_line(findings, kernel, arch.console, args.console), flush=True)
        return CANNOT_BOOT
    print()
    for line in report_lines(findings, cells):
        print(line)
    print(f"\n{time.monotonic() - started:.0f} s; console logs: {log_dir()}/check-{arch.name}-CELL.log")
    return 0


if __name__ == "__main__":
    sys.exit(main())
