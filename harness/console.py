"""The reader of a starved boot's serial console, the channel of the
initramfs guests: kernel log lines, the daemon's own lines, and the init's
report in lines that begin with "QVB " (see harness/guest/init). Each line
is parsed once into a ConsoleLine; a Report gathers a boot's lines into what
the checks, the watch command and the benchmark read."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

# One block of the daemon: 20,000 kept pairs of two sleeps, each sleep one
# voluntary context switch (more under load or with discarded pairs: a pace
# figure, not a count of blocks; the init counts hand-offs themselves).
BLOCK_SLEEPS = 40000

# The daemon's line at a block's first alarm (see quorvend(8)), on its
# standard error and so on the console: "health test failed: TEST; this
# block is credited 0 bits". The block is handed off all the same, credited 0.
ALARM_LINE = "health test failed: "


def alarm_test(line: str) -> str:
    """The health test an alarm line names."""
    return line.removeprefix(ALARM_LINE).partition(";")[0].strip()


def ordinal(number: int) -> str:
    """first, second, ... for the hand-offs and blocks in the figures' words."""
    words = ("first", "second", "third", "fourth", "fifth", "sixth", "seventh", "eighth",
             "ninth", "tenth")
    return words[number - 1] if 1 <= number <= len(words) else f"{number}th"

# Every word the init begins a "QVB " line with (the console test holds the
# init to this list).
WORDS = frozenset({
    "init", "kernel", "cmdline", "cpu", "pci", "hwrng", "clocksource", "random", "tracing",
    "latency", "latency_fd", "pre_ready", "foreground", "foreground_running",
    "foreground_peak_kb", "daemon", "wait_ended", "entropy_avail", "ready", "snap", "handoffs",
    "handoff_wait", "reader", "readers_running", "block_ended", "request", "script_stop", "klog",
    "error", "done", "drain", "writable", "busy"})


@dataclass
class Task:
    """One thread of a process, as the init read it from /proc."""
    state: str
    ppid: int
    rss_kb: int  # the process's Rss (smaps_rollup) as the snapshot was taken
    voluntary: int
    nonvoluntary: int
    run_ns: int
    wchan: str
    exit_code: int  # the wait status of a zombie, as /proc/PID/stat shows it


@dataclass
class ConsoleLine:
    text: str
    stamp: float | None = None  # a kernel log line: its time and message
    message: str = ""
    word: str = ""              # an init line: its first word and the rest
    rest: str = ""
    label: str = ""             # a snapshot: its label and the task, or None if gone
    task: Task | None = None


_KERNEL_LINE = re.compile(r"\s*\[\s*(\d+\.\d+)\]\s?(.*)")

_TASK_FIELDS = {
    "state": re.compile(r"State: (\S)"),
    "ppid": re.compile(r"PPid: (\d+)"),
    "rss_kb": re.compile(r"Rss: (-?\d+) kB"),
    "voluntary": re.compile(r"\bvoluntary_ctxt_switches: (\d+)"),
    "nonvoluntary": re.compile(r"nonvoluntary_ctxt_switches: (\d+)"),
    "run_ns": re.compile(r"schedstat=(\d+)"),
    "wchan": re.compile(r"wchan=(\S*)"),
    "exit_code": re.compile(r"exit_code=(\d+)"),
}


def _parse_task(text: str) -> Task:
    values = {}
    for key, pattern in _TASK_FIELDS.items():
        match = pattern.search(text)
        raw = match.group(1) if match else ""
        values[key] = raw if key in ("state", "wchan") else int(raw or -1)
    return Task(**values)


def parse_line(text: str) -> ConsoleLine:
    line = ConsoleLine(text)
    if not text.startswith("QVB "):
        kernel_line = _KERNEL_LINE.match(text)
        if kernel_line:
            line.stamp, line.message = float(kernel_line.group(1)), kernel_line.group(2)
        return line
    line.word, _, line.rest = text[4:].partition(" ")
    if line.word == "snap":
        line.label, _, data = line.rest.partition(" ")
        line.task = None if data.strip() == "gone" else _parse_task(data)
    elif line.word == "klog":
        kernel_line = _KERNEL_LINE.match(line.rest)
        if kernel_line:
            line.stamp, line.message = float(kernel_line.group(1)), kernel_line.group(2)
    return line


def _number(text: str) -> int | None:
    """The whole number that a line begins with, or None: the guest's
    console interleaves kernel lines with the init's, which can cut one."""
    match = re.match(r"\s*(-?\d+)", text)
    return int(match.group(1)) if match else None


def exit_status(wait_status: int) -> int | None:
    """The exit status in a wait status, None for a death by signal."""
    return wait_status >> 8 if wait_status >= 0 and wait_status & 0x7f == 0 else None


@dataclass
class Report:
    """What one boot showed, parsed from its console."""
    name: str
    arch: str
    log_path: Path
    mode: str
    bound: int
    idle: int
    limit_s: float
    lines: list[str] = field(default_factory=list)
    started_init: bool = False
    # What the guard of every boot's checks asks (see checks.guarded).
    started_check = "the guest starts /init"
    done: bool = False
    killed: bool = False
    waiting_for: str = ""
    elapsed_s: float = 0.0
    kernel_release: str = ""
    cpu_flags: set[str] = field(default_factory=set)
    pci: list[str] = field(default_factory=list)
    hwrng: str = ""
    pre_ready: int | None = None
    foreground_peak_kb: int = 0  # the largest Rss seen of the daemon's processes until
    #                              its foreground returned
    foreground_running: bool = False
    ready: bool | None = None
    pid: int | None = None
    foreground: dict[str, float] = field(default_factory=dict)
    snaps: dict[str, list[Task] | None] = field(default_factory=dict)
    # The request stage: per user, the foreground's wait status and the
    # daemon's line that ended the wait for a hand-off (if any).
    requests: dict[str, dict[str, str]] = field(default_factory=dict)
    # The start script's stop at the end: its exit status, the status
    # action's after it and the daemon's processes left, as PID:STATE.
    script_stop: dict[str, str] | None = None
    # The latency device and idle driver of the guest, and how many
    # descriptors of the device the daemon held while collecting and idle.
    latency: dict[str, str] = field(default_factory=dict)
    latency_fd: dict[str, int] = field(default_factory=dict)
    klog: list[tuple[float, str]] = field(default_factory=list)
    console_klog: list[tuple[float, str]] = field(default_factory=list)
    # Whether the kernel traced the RNDADDENTROPY requests, and their count
    # since the daemon's start at each snapshot's label.
    tracing: bool | None = None
    handoffs: dict[str, int] = field(default_factory=dict)
    handoffs_at: dict[str, int] = field(default_factory=dict)  # their lines' indices
    # The wait for the first credited hand-off before the readers: its trace
    # line, or "" when none came within the bound; that hand-off's number and
    # the hand-offs credited 0 before it (or within the bound), as the trace
    # told them apart.
    handoff_wait: str | None = None
    first_credited: int | None = None
    zeroed_before_credited: int | None = None
    busy_pid: int | None = None  # the process that never sleeps, beside the daemon
    readers: list[dict[str, str]] = field(default_factory=list)
    # The draining consumer's report, and every look at /dev/random's
    # writability (ready, writable, entropy_avail), in order.
    drain: dict[str, str] | None = None
    writable: list[dict[str, str]] = field(default_factory=list)
    # qemu's exit status (None where it was killed).
    qemu_status: int | None = None
    random_driver: dict[str, str] = field(default_factory=dict)  # poolsize, write_wakeup_threshold
    cmdline: str = ""
    clocksource: str = ""
    # The bits the kernel had credited when the wait for readiness ended.
    entropy_avail: str = ""
    # The kernel log line that ended the wait for readiness, and its index
    # in lines.
    wait_ended: str | None = None
    wait_ended_at: int | None = None
    block_ended: dict[str, str] = field(default_factory=dict)  # by "before", "after"
    readers_running: bool = False  # the readers had not ended within the bound
    errors: list[str] = field(default_factory=list)  # the init's own failures
    alarms: list[int] = field(default_factory=list)  # indices in lines of the daemon's alarm lines

    @property
    def started(self) -> bool:
        return self.started_init

    def take(self, line: ConsoleLine) -> None:
        """Records one parsed console line of the guest."""
        self.lines.append(line.text)
        if not line.word:
            if line.text.startswith(ALARM_LINE):
                self.alarms.append(len(self.lines) - 1)
            if line.stamp is not None:
                self.console_klog.append((line.stamp, line.message))
            return
        word, rest = line.word, line.rest
        if word == "init":
            self.started_init = True
            self.waiting_for = "the init to start the daemon"
        elif word == "kernel":
            self.kernel_release = rest
        elif word == "cmdline":
            self.cmdline = rest
        elif word == "clocksource":
            self.clocksource = rest.strip()
        elif word == "entropy_avail":
            self.entropy_avail = rest.strip()
        elif word == "wait_ended":
            self.wait_ended, self.wait_ended_at = rest, len(self.lines) - 1
        elif word == "block_ended":
            when, _, ended = rest.partition(" ")
            self.block_ended[when] = ended
        elif word == "readers_running":
            self.readers_running = True
        elif word == "error":
            self.errors.append(rest)
        elif word == "cpu":
            self.cpu_flags = set(rest.split(":", 1)[-1].split())
        elif word == "pci":
            self.pci = rest.split()
        elif word == "latency":
            self.latency = dict(re.findall(r"(\w+)=(\S+)", rest))
        elif word == "latency_fd":
            label, _, count = rest.partition(" ")
            if count.strip().isdigit():
                self.latency_fd[label] = int(count)
        elif word == "hwrng":
            self.hwrng = rest.strip()
        elif word == "pre_ready":
            self.pre_ready = _number(rest)
            self.waiting_for = (f"the daemon's foreground to return, then 'random: crng init "
                                f"done' in the guest's kernel log, each at most {self.bound} s")
        elif word == "foreground":
            for key, value in re.findall(r"(\w+)=(\d+(?:\.\d+)?)", rest):
                self.foreground[key] = float(value)
        elif word == "foreground_running":
            self.foreground_running = True
        elif word == "foreground_peak_kb":
            self.foreground_peak_kb = _number(rest) or 0
        elif word == "daemon":
            match = re.search(r"pid=(\d+)", rest)
            self.pid = int(match.group(1)) if match else None
        elif word == "ready":
            self.ready = rest.strip() == "1"
            self.waiting_for = f"the end of the {self.idle} s window after readiness"
        elif word == "snap":
            if line.task is None:
                self.snaps[line.label] = None
            else:
                self.snaps.setdefault(line.label, []).append(line.task)
            if line.label == "idle_end":
                self.waiting_for = ("the end of the init (and, if asked for, one block of "
                                    "quorvend with /dev/null as its device, or the request "
                                    "checks)")
        elif word == "request":
            user, _, data = rest.partition(" ")
            fields = dict(re.findall(r"(\w+)=(\S*)", data.partition(" line=")[0]))
            fields["line"] = data.partition(" line=")[2]
            self.requests[user] = fields
        elif word == "script_stop":
            self.script_stop = dict(re.findall(r"(\w+)=(\S*)", rest.partition(" left=")[0]))
            self.script_stop["left"] = rest.partition(" left=")[2].strip()
        elif word == "klog":
            if line.stamp is not None:
                self.klog.append((line.stamp, line.message))
        elif word == "tracing":
            self.tracing = rest.strip() == "1"
        elif word == "handoffs":
            label, _, count = rest.partition(" ")
            number = _number(count)
            if number is not None:
                self.handoffs[label] = number
                self.handoffs_at[label] = len(self.lines) - 1
        elif word == "handoff_wait":
            self.handoff_wait = "" if rest.startswith("none") else rest
            credited = re.match(r"credited (\d+);", rest)
            self.first_credited = int(credited.group(1)) if credited else None
            zeroed = re.search(r"credited 0: (\d+)", rest)
            self.zeroed_before_credited = int(zeroed.group(1)) if zeroed else None
        elif word == "busy":
            match = re.search(r"pid=(\d+)", rest)
            self.busy_pid = int(match.group(1)) if match else None
        elif word == "random":
            self.random_driver = dict(re.findall(r"(\w+)=(\S+)", rest))
        elif word == "reader":
            self.readers.append(dict(re.findall(r"(\w+)=([-\w.]+)", rest)))
        elif word == "drain":
            self.drain = dict(re.findall(r"(\w+)=([-\w.]+)", rest))
        elif word == "writable":
            self.writable.append(dict(re.findall(r"(\w+)=([-\w.?]+)", rest)))
        elif word == "done":
            self.done = True
            self.waiting_for = "the guest to power off"

    def klog_time(self, text: str) -> float | None:
        """Kernel time of the first log line that holds the text: from the
        init's dump of the log, or, for a boot cut short, from the console."""
        for stamp, message in self.klog or self.console_klog:
            if text in message:
                return stamp
        return None

    def klog_after(self, marker: str, text: str) -> list[tuple[float, str]]:
        """The log lines holding the text after the first that holds the marker."""
        begin = self.klog_time(marker)
        if begin is None:
            return []
        return [(stamp, message) for stamp, message in self.klog
                if stamp >= begin and text in message]

    @property
    def start_s(self) -> float | None:
        """Kernel time at which the init started the daemon (or nothing)."""
        return self.klog_time("qvboot: starting")

    @property
    def ready_s(self) -> float | None:
        """Kernel time of the random generator's readiness."""
        return self.klog_time("random: crng init done")

    @property
    def start_to_ready_s(self) -> float | None:
        if self.start_s is None or self.ready_s is None:
            return None
        return self.ready_s - self.start_s

    def block_s(self, when: str) -> float | None:
        """One block of quorvend timed in this guest, "before" or "after"
        the daemon's run."""
        begin = None
        for stamp, message in self.klog:
            if message.startswith(f"qvboot: block timing {when} starts"):
                begin = stamp
            elif begin is not None and "RNDADDENTROPY" in message:
                return stamp - begin
        return None

    @property
    def mean_block_s(self) -> float | None:
        times = [t for t in (self.block_s("before"), self.block_s("after")) if t is not None]
        return sum(times) / len(times) if times else None

    def total(self, label: str, attribute: str) -> int | None:
        tasks = self.snaps.get(label)
        if not tasks:
            return None
        return sum(getattr(task, attribute) for task in tasks)

    def window(self, attribute: str, begin: str = "idle_start",
               end: str = "idle_end") -> int | None:
        """Growth of a per-thread counter between two snapshots (by default
        over the idle window)."""
        first, last = self.total(begin, attribute), self.total(end, attribute)
        if first is None or last is None:
            return None
        return last - first

    @property
    def blocks_until_ready(self) -> float | None:
        """The daemon's sleeps until the kernel was ready, in blocks' worth
        of sleeps: a pace figure (see BLOCK_SLEEPS)."""
        sleeps = self.total("ready", "voluntary")
        return None if sleeps is None else sleeps / BLOCK_SLEEPS

    @property
    def handoffs_until_ready(self) -> int | None:
        """RNDADDENTROPY requests from the daemon's start until the init
        saw the kernel ready, as the kernel traced them."""
        count = self.handoffs.get("ready")
        return None if count is None or count < 0 else count

    @property
    def alarm_tests(self) -> list[str]:
        """The health test each of the daemon's alarm lines names, in order:
        one a block credited 0."""
        return [alarm_test(self.lines[i]) for i in self.alarms]

    @property
    def zeroed_until_ready(self) -> list[str]:
        """The tests of the blocks credited 0 before the kernel got ready
        (their lines came before the init's wait ended), or of every block
        credited 0 where it never did."""
        end = self.wait_ended_at if self.ready else None
        return [alarm_test(self.lines[i]) for i in self.alarms if end is None or i < end]

    def zeroed_before(self, label: str) -> list[str]:
        """The tests of the blocks credited 0 whose lines came before the
        hand-offs were counted at a snapshot's label (all, without it)."""
        end = self.handoffs_at.get(label)
        return [alarm_test(self.lines[i]) for i in self.alarms if end is None or i < end]

    @property
    def credited_until_ready(self) -> int | None:
        """The credited hand-offs until the kernel was ready."""
        until = self.handoffs_until_ready
        return None if until is None else until - len(self.zeroed_until_ready)

    @property
    def handoffs_after_window(self) -> int | None:
        count = self.handoffs.get("idle_end")
        return None if count is None or count < 0 else count

    def reader(self, kind: str) -> dict[str, str] | None:
        """The report of the reader program of this kind, if it ran."""
        return next((r for r in self.readers if r.get("kind") == kind), None)

    def reader_warnings(self) -> list[str]:
        """The kernel's warnings of a read of unseeded /dev/urandom by the
        reader program."""
        return [m for _, m in self.klog if "reader: uninitialized urandom read" in m]

    def reader_call_s(self, kind: str) -> float | None:
        """Kernel time at which the reader of this kind made its call."""
        return self.klog_time(f"qvboot: reader {kind} calls")

    @property
    def cpu_until_ready_s(self) -> float | None:
        """The foreground's CPU (until it detached) plus the detached
        process's CPU when the kernel had become ready (None where the
        kernel has no /proc/PID/schedstat)."""
        background = self.total("ready", "run_ns")
        if background is None or background < 0 or "user" not in self.foreground:
            return None
        return self.foreground["user"] + self.foreground["sys"] + background / 1e9

    @property
    def peak_resident_kb(self) -> int | None:
        """The largest Rss (smaps_rollup) seen of any process of the
        daemon, in its foreground or after it."""
        seen = [task.rss_kb for label, tasks in self.snaps.items()
                if tasks and not label.startswith("request_") for task in tasks]
        seen += [self.foreground_peak_kb] if self.foreground_peak_kb else []
        return max(seen) if seen else None

    def describe_failure(self) -> str:
        """Where a boot that did not finish stopped, and where its log is."""
        if self.killed:
            how = f"qemu killed at the hard limit of {self.limit_s:.0f} s"
        elif not self.done:
            how = f"qemu exited after {self.elapsed_s:.0f} s before the init was done"
        else:
            return f"console log: {self.log_path}"
        return f"{how} while waiting for {self.waiting_for}; console log: {self.log_path}"
