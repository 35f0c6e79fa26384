"""The check vocabulary of the boot tests: a Check is one named assertion
with what was seen; every boot's checks stand behind one guard (the guest
came up at all); results print as "PASS NAME: DETAIL" or "FAIL NAME:
DETAIL", then a count; and a test ends with one of these exit statuses:

  0   every check passed
  1   a check failed
  2   the test could not run: its setup failed (the message says why)
  77  the test skipped, saying why in a "SKIP: REASON" line (CTest's skip
      status); where QUORVEND_NO_SKIP=1 (CI) a skip is a failure instead:
      "FAIL: cannot run: REASON", exit status 1
"""

from __future__ import annotations

import functools
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import NoReturn

from .arches import ARCHES
from .console import Report
from .host import SetupError, log
from .qemu import VIRTIO_RNG_IDS

PASSED, FAILED, SETUP_FAILED, SKIPPED = 0, 1, 2, 77


@dataclass
class Check:
    name: str
    passed: bool
    detail: str
    boot: str = ""  # the boot it is about, where the name does not say

    @property
    def title(self) -> str:
        return f"{self.boot}: {self.name}" if self.boot else self.name

    def line(self) -> str:
        return f"{'PASS' if self.passed else 'FAIL'} {self.title}: {self.detail}"


def guarded(body):
    """The checks of one boot (body(report, ...) -> list[Check]) behind
    the guard that the guest came up: its init started (an initramfs
    guest) or it wrote its report (a disk guest). A guest that did not
    gets one failed check, saying where it stopped, in place of them."""
    @functools.wraps(body)
    def checks(report, *args, **kwargs) -> list[Check]:
        if not report.started:
            return [Check(report.started_check, False, report.describe_failure(), report.name)]
        return body(report, *args, **kwargs)
    return checks


def machine_checks(report: Report) -> list[Check]:
    """What every starved initramfs boot must show about the machine
    itself (once its init started)."""
    arch = ARCHES[report.arch]
    flags = arch.cpu_random_flags & report.cpu_flags
    virtio_rng = VIRTIO_RNG_IDS & set(report.pci)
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


def tally(what: str, checks: list[Check], logs: list[Path], started: float) -> int:
    """Prints every check, names each boot's console log and counts the
    checks; the exit status."""
    for check in checks:
        log(check.line())
    for path in logs:
        log(f"{what}: console log: {path}")
    failed = [c for c in checks if not c.passed]
    log(f"{what}: {len(checks) - len(failed)} passed, {len(failed)} failed "
        f"in {time.monotonic() - started:.0f} s")
    return FAILED if failed else PASSED


def setup_failed(error: SetupError) -> NoReturn:
    print(f"setup failed: {error}", file=sys.stderr, flush=True)
    sys.exit(SETUP_FAILED)


def skip(reason: str) -> NoReturn:
    """Ends a test that cannot run here (see the exit statuses above)."""
    if os.environ.get("QUORVEND_NO_SKIP") == "1":
        print(f"FAIL: cannot run: {reason}", flush=True)
        sys.exit(FAILED)
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIPPED)
