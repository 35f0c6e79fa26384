"""The reader of a systemd or sysvinit guest's report, the channel of the
disk-image guests: the report scripts (harness/guest/guest-check,
guest-check-sysvinit and guest-report.sh) write it to a second virtio disk,
which the host reads after the guest is gone, so that console output cannot
interleave with it. Lines are "WORD VALUE"; the words of NAMED_WORDS are
followed by a unit's name ("unit quorvend.service LoadState=..."); a
multi-line output sits between "begin NAME" and "end NAME"."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

# The words that name a unit before their value.
NAMED_WORDS = frozenset({"unit", "started", "active", "process", "cpu", "latency"})
# Every other word the report scripts write (the console test holds the
# scripts to these lists); an action's exit status is NAME_rc.
WORDS = frozenset({
    "state", "cmdline", "kernel", "cpu_flags", "hwrng", "systemd", "machine_id", "pid1", "tool",
    "systemd_runs", "rcs_links", "openrc_sysinit", "processes_at_boot", "started_s", "daemon",
    "processes_after_stop", "processes_after_start", "done"})


@dataclass
class DiskReport:
    """What one boot's guest reported (empty fields if it never did)."""
    name: str
    log_path: Path  # the console's log
    elapsed_s: float = 0.0
    killed: bool = False
    done: bool = False
    values: dict[str, str] = field(default_factory=dict)
    blocks: dict[str, list[str]] = field(default_factory=dict)
    # What the guard of every boot's checks asks (see checks.guarded).
    started_check = "the guest reported"

    @property
    def started(self) -> bool:
        return self.done

    def describe_failure(self) -> str:
        how = "qemu killed at the hard limit" if self.killed else "the guest wrote no report"
        return f"{how}; console: {self.log_path}"

    def fields(self, kind: str, unit: str) -> dict[str, str]:
        """The NAME=VALUE pairs of the report's "unit", "process", "cpu" or
        "latency" line for a unit."""
        return dict(re.findall(r"(\w+)=(\S*)", self.values.get(f"{kind} {unit}", "")))

    def unit(self, name: str) -> dict[str, str]:
        return self.fields("unit", name)

    def process(self, unit: str) -> dict[str, str]:
        return self.fields("process", unit)

    def cpu(self, unit: str) -> dict[str, str]:
        return self.fields("cpu", unit)

    def pairs(self, key: str) -> dict[str, str]:
        """The NAME=VALUE pairs of a plain line (such as "daemon")."""
        return dict(re.findall(r"(\w+)=(\S*)", self.values.get(key, "")))

    def output(self, block: str) -> str:
        """A block's lines as one line."""
        return " ".join(self.blocks.get(block, [])).strip()

    def seconds(self, key: str) -> float | None:
        raw = self.values.get(key, "-")
        return None if raw in ("-", "") else float(raw)

    def _first_number(self, block: str, pattern: str) -> float | None:
        for line in self.blocks.get(block, []):
            match = re.search(pattern, line)
            if match:
                return float(match.group(1))
        return None

    @property
    def ready_s(self) -> float | None:
        """Kernel time of "random: crng init done"."""
        return self._first_number("random", r"^\[\s*(\d+\.\d+)\] random: crng init done")

    @property
    def urandom_warnings(self) -> int:
        """Warnings the kernel printed of /dev/urandom reads before it was
        ready ("random: COMM: uninitialized urandom read (N bytes read)"),
        which only 5.10 and older give."""
        return sum(1 for line in self.blocks.get("random", [])
                   if "uninitialized urandom read" in line)

    @property
    def urandom_warnings_held_back(self) -> int:
        """Those of the warnings that the kernel's rate limiter held back:
        the counts of its "urandom_read...: N callbacks suppressed" lines and
        of "N urandom warning(s) missed due to ratelimiting"."""
        held = 0
        for line in self.blocks.get("random", []):
            match = (re.search(r"urandom\w*: (\d+) callbacks suppressed", line)
                     or re.search(r"random: (\d+) urandom warning\(s\) missed", line))
            if match:
                held += int(match.group(1))
        return held

    @property
    def urandom_readers(self) -> list[str]:
        """The programs named in the printed warnings, in order."""
        return re.findall(r"random: (\S+): uninitialized urandom read",
                          "\n".join(self.blocks.get("random", [])))

    @property
    def exposure(self) -> float | None:
        """The overall exposure that systemd-analyze security gave the unit."""
        return self._first_number("security", r"Overall exposure level for \S+: (\d+\.\d+)")

    def take(self, text: str) -> None:
        """Records the report as the guest wrote it."""
        current = None
        for line in text.splitlines():
            if current is not None:
                if line == f"end {current}":
                    current = None
                else:
                    self.blocks[current].append(line)
                continue
            word, _, rest = line.partition(" ")
            if word == "begin":
                current = rest
                self.blocks[current] = []
            elif word in NAMED_WORDS:
                name, _, value = rest.partition(" ")
                self.values[f"{word} {name}"] = value
            else:
                self.values[word] = rest
        self.done = self.values.get("done") == "1"
