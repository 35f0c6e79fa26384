#!/usr/bin/env python3
"""The harness's own test: its parsers of the two channels the guests
report on, held to every word the guest programs write, on lines as a
starved boot's console really shows them (whole, and cut by a kernel line
that the console put into the middle of one of the init's lines, as seen in
a boot of the peer: "QVB foreground ... sys=0.02[    4.790878] qvboot: ...";
a cut line must give what it still holds, and never stop the harness); its
check vocabulary (the guard, PASS/FAIL lines, exit statuses and the skip);
and what it reads of the presets.

Run from the top of the source tree: python3 -m unittest tests.harness_test
"""

from __future__ import annotations

import contextlib
import gzip
import io
import json
import os
import re
import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from harness import checks, console, report_disk
from harness.arches import ARCHES
from harness.check import Findings, kernel_kind, refuse_file, report_lines, why_not_booted
from harness.checks import Check, guarded
from harness.console import Report, parse_line
from harness.host import SOURCE_DIR, binary_dir, cpu_quota, usable_cpus
from harness.peer import PEER_BINARY
from harness.qemu import Guest, command_line
from harness.report_disk import DiskReport
from harness.watch import shown_kernel_line
from tests.sysboot import sysboot_test

GUEST = SOURCE_DIR / "harness" / "guest"
CUT = "[    4.790878] qvboot: first credited hand-off returned"


def report_of(*lines: str, mode: str = "quorvend") -> Report:
    report = Report(name="t", arch="x86_64", log_path=Path("t.log"), mode=mode, bound=120,
                    idle=20, limit_s=0)
    for line in lines:
        report.take(parse_line(line))
    return report


def said(path: Path) -> set[str]:
    """The first words of the report lines a guest program writes with say
    (the shell scripts) or as "QVB WORD" (the reader program)."""
    comments = ("/*", "* ", "*/") if path.suffix == ".c" else ("#",)
    text = "\n".join(line for line in path.read_text().splitlines()
                     if not line.lstrip().startswith(comments))
    return (set(re.findall(r'\bsay "?([a-z][a-z0-9_]*)', text))
            | set(re.findall(r'"QVB ([a-z_]+)', text)))


class ConsoleLines(unittest.TestCase):
    def test_whole_and_cut_lines(self):
        cases = [
            # (line, what the report must then hold)
            ("QVB foreground status=0 real=1.98 user=1.36 sys=0.02",
             lambda r: r.foreground == {"status": 0, "real": 1.98, "user": 1.36, "sys": 0.02}),
            ("QVB foreground status=0 real=1.98 user=1.36 sys=0.02" + CUT,
             lambda r: r.foreground == {"status": 0, "real": 1.98, "user": 1.36, "sys": 0.02}),
            ("QVB foreground status=0 real=1." + CUT,
             lambda r: r.foreground.get("status") == 0),
            ("QVB handoffs ready 1", lambda r: r.handoffs == {"ready": 1}),
            ("QVB handoffs ready 1" + CUT, lambda r: r.handoffs == {"ready": 1}),
            ("QVB handoffs ready " + CUT, lambda r: r.handoffs == {}),
            ("QVB handoffs ready -1", lambda r: r.handoffs_until_ready is None),
            ("QVB pre_ready 0" + CUT, lambda r: r.pre_ready == 0),
            ("QVB pre_ready " + CUT, lambda r: r.pre_ready is None),
            ("QVB foreground_peak_kb 448" + CUT, lambda r: r.foreground_peak_kb == 448),
            ("QVB foreground_peak_kb " + CUT, lambda r: r.foreground_peak_kb == 0),
            ("QVB reader kind=urandom got=32 error=0 ready_before=0 ready_after=0 blocked=0.001"
             + CUT + " cpu=0.001",
             lambda r: r.reader("urandom")["blocked"] == "0.001"
             and r.reader("urandom")["ready_after"] == "0"),
            ("QVB snap ready task=113 State: S (sleeping) PPid: 1 voluntary_ctxt_switches: 40210 "
             "nonvoluntary_ctxt_switches: 12 Rss: 448 kB schedstat=2850000000,1,2 wchan=do_sys_poll "
             "exit_code=0",
             lambda r: r.snaps["ready"][0].rss_kb == 448 and r.snaps["ready"][0].voluntary == 40210),
            ("QVB snap ready task=113 State: S (sleeping) PPid: 1" + CUT,
             lambda r: r.snaps["ready"][0].ppid == 1 and r.snaps["ready"][0].rss_kb == -1),
            ("QVB random poolsize=256 write_wakeup_threshold=256",
             lambda r: r.random_driver == {"poolsize": "256", "write_wakeup_threshold": "256"}),
            ("QVB clocksource jiffies", lambda r: r.clocksource == "jiffies"),
            ("QVB entropy_avail 128", lambda r: r.entropy_avail == "128"),
            ("QVB wait_ended [  9.1] random: crng init done",
             lambda r: r.wait_ended_at == 0 and "crng init done" in r.wait_ended),
            ("QVB block_ended before [  3.2] quorvend: ioctl(RNDADDENTROPY) failed: 25",
             lambda r: r.block_ended["before"].endswith("failed: 25")),
            ("QVB readers_running after 120 s", lambda r: r.readers_running),
            ("QVB error unknown qvmode x", lambda r: r.errors == ["unknown qvmode x"]),
            ("QVB init mode=quorvend bound=120", lambda r: r.started and r.started_init),
            ("QVB drain seconds=60 got=1614 reads=9 first=11.204 ready_before=0 ready_after=1 "
             "cpu=0.010", lambda r: r.drain["got"] == "1614" and r.drain["first"] == "11.204"),
            ("QVB drain seconds=60 got=0 reads=0 first=none ready_before=0" + CUT,
             lambda r: r.drain["first"] == "none" and "ready_after" not in r.drain),
            ("QVB writable ready=1 writable=1 entropy_avail=412",
             lambda r: r.writable == [{"ready": "1", "writable": "1", "entropy_avail": "412"}]),
            ("QVB snap ready task=1 State: S (sleeping) PPid: 1 schedstat= wchan=x exit_code=0",
             lambda r: r.snaps["ready"][0].run_ns == -1),
            ("health test failed: repetition count; this block is credited 0 bits",
             lambda r: r.alarms == [0] and r.alarm_tests == ["repetition count"]),
            ("QVB handoff_wait credited 3; credited 0: 2; quorvend-120 [000] .... 9.1: "
             "sys_ioctl -> 0x0", lambda r: (r.first_credited, r.zeroed_before_credited) == (3, 2)
             and r.handoff_wait.endswith("sys_ioctl -> 0x0")),
            ("QVB handoff_wait none within 120 s; credited 0: 5",
             lambda r: r.handoff_wait == "" and r.zeroed_before_credited == 5
             and r.first_credited is None),
            ("QVB busy pid=77", lambda r: r.busy_pid == 77),
        ]
        for line, holds in cases:
            with self.subTest(line=line):
                self.assertTrue(holds(report_of(line)))

    def test_kernel_lines_between_the_init_lines_still_count(self):
        report = report_of("[    2.776882] qvboot: starting quorvend",
                           "QVB klog [    2.776882] qvboot: starting quorvend",
                           "QVB klog [   11.398911] random: crng init done")
        self.assertAlmostEqual(report.start_to_ready_s, 11.398911 - 2.776882)

    def test_the_parser_knows_every_word_of_the_init_and_the_reader(self):
        for program in ("init", "reader.c"):
            with self.subTest(program=program):
                words = said(GUEST / program)
                self.assertTrue(words)
                self.assertEqual(words - console.WORDS, set())

    def test_a_demand_cell_asks_the_init_for_its_seconds(self):
        guest = Guest(ARCHES["x86_64"], Path("k"), Path("i"))
        self.assertIn("qvdemand=60", command_line(guest, "none", 120, 20, False, False, demand=60))
        self.assertNotIn("qvdemand", command_line(guest, "none", 120, 20, False, False))
        self.assertIn("qvbusy=1", command_line(guest, "quorvend", 120, 20, False, False,
                                               busy=True))
        self.assertNotIn("qvbusy", command_line(guest, "quorvend", 120, 20, False, False))

    def test_the_readers_wait_for_the_first_credited_hand_off(self):
        """The init's wait, run by the guest's own awk (busybox's) on trace
        lines as the kernel writes them: the first request of the daemon
        that returns with the kernel ready is its first credited one, those
        before it were credited 0; another process's ioctls do not count.
        The kernel here gets ready at the look that the case names."""
        program = re.search(r"""wait_for_credited_handoff\(\) \{.*?awk -v ready="\$2" '(.*?)' "\$HANDOFF""",
                            (GUEST / "init").read_text(), re.S).group(1)
        enter = "{}-{} [000] .....  {}: sys_ioctl(fd: 3, cmd: 40085203, arg: 7ffd1c40)"
        leave = "{}-{} [000] .....  {}: sys_ioctl -> 0x0"
        cases = [
            ("credited at once", 1, [enter.format("quorvend", 120, "5.0"),
                                     leave.format("sh", 1, "5.2"),
                                     leave.format("quorvend", 120, "5.3")],
             ["credited 1 quorvend-120 [000] .....  5.3: sys_ioctl -> 0x0"]),
            ("two blocks credited 0", 3, [enter.format("quorvend", 120, "5.0"),
                                          leave.format("quorvend", 120, "5.1"),
                                          enter.format("<...>", 120, "9.0"),
                                          leave.format("sh", 7, "9.05"),
                                          leave.format("quorvend", 120, "9.1"),
                                          enter.format("quorvend", 120, "14.0"),
                                          leave.format("<...>", 120, "14.1")],
             ["zero 1", "zero 2", "credited 3 <...>-120 [000] .....  14.1: sys_ioctl -> 0x0"]),
            ("none credited", 9, [enter.format("quorvend", 120, "5.0"),
                                  leave.format("quorvend", 120, "5.1")], ["zero 1"]),
        ]
        awk = ["busybox", "awk"] if Path("/bin/busybox").exists() else ["awk"]
        for name, ready_at, trace, printed in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                looks = Path(folder) / "looks"
                ready = f"echo >>{looks}; [ $(wc -l <{looks}) -ge {ready_at} ]"
                done = subprocess.run([*awk, "-v", f"ready={ready}", program],
                                      input="\n".join(trace) + "\n", capture_output=True,
                                      text=True, check=True)
                self.assertEqual(done.stdout.splitlines(), printed)


    def test_a_peer_boot_names_the_peer_to_the_init(self):
        guest = Guest(ARCHES["x86_64"], Path("k"), Path("i"))
        self.assertIn(f"qvpeer=/{PEER_BINARY}", command_line(guest, "peer", 120, 20, False, False))
        self.assertNotIn("qvpeer=", command_line(guest, "quorvend", 120, 20, False, False))


def cells_of(driver: str, **cells: list[str]) -> Findings:
    """A kernel's cells as their consoles would show them."""
    return Findings({key: [report_of("QVB init mode=x", f"QVB random {driver}", *lines, "QVB done",
                                     mode="quorvend" if "quorvend" in key or key == "busy"
                                     else "none")]
                     for key, lines in cells.items()}, 120)


START = "QVB klog [    3.000000] qvboot: starting quorvend"
READY = "QVB klog [   12.600000] random: crng init done"
SERVED = [f"QVB reader kind={kind} got=32 error=0 ready_before=1 ready_after=1 blocked=0.001 "
          f"cpu=0.001" for kind in ("urandom", "random", "getrandom")]
DAEMON = [START, READY, "QVB foreground status=0 real=0.01 user=0.00 sys=0.01",
          "QVB handoffs ready 1",
          "QVB snap ready task=9 State: S (sleeping) PPid: 1 voluntary_ctxt_switches: 40000 "
          "nonvoluntary_ctxt_switches: 1 Rss: 448 kB schedstat=2790000000,1,1 wchan=x exit_code=0",
          "QVB ready 1"]
# As kernels built from 4.19.79 sources behaved in this guest, the kernel
# check's consoles: nothing seeds the kernel but the daemon, /dev/random calls
# for entropy whenever its pool is low, and a /dev/random read of a ready
# kernel returns at once with 24 of its 32 bytes (the old driver moves 256
# bits into its 1024-bit blocking pool and credits three quarters of them).
# In one run the daemon's first block was credited 0: the kernel got ready at
# its second hand-off, 11.9 s after its start, 1.3 CPU-s; the kernel had
# replaced its first clock, tsc-early, by tsc before the daemon's first
# sleep; then a refill in the window after readiness, credited 0 too.
OLD_SERVED = [SERVED[0], SERVED[1].replace("got=32", "got=24"), SERVED[2]]
ZEROED_FIRST = [
    "QVB clocksource tsc-early", START,
    "health test failed: bit repetition count; this block is credited 0 bits",
    "QVB klog [   14.900000] random: crng init done",
    "QVB wait_ended [   14.900000] random: crng init done", "QVB clocksource tsc",
    "QVB foreground status=0 real=0.01 user=0.00 sys=0.01", "QVB handoffs ready 2",
    "QVB snap ready task=9 State: S (sleeping) PPid: 1 voluntary_ctxt_switches: 80000 "
    "nonvoluntary_ctxt_switches: 1 Rss: 448 kB schedstat=1290000000,1,1 wchan=x exit_code=0",
    "QVB ready 1",
    "QVB handoff_wait credited 2; credited 0: 1; quorvend-120 [000] .... 14.9: sys_ioctl -> 0x0",
    *OLD_SERVED,
    "QVB handoffs idle_start 2",
    "QVB snap idle_start task=9 State: S (sleeping) PPid: 1 voluntary_ctxt_switches: 80010 "
    "nonvoluntary_ctxt_switches: 1 Rss: 448 kB schedstat=1300000000,1,1 wchan=x exit_code=0",
    "health test failed: bit adaptive proportion; this block is credited 0 bits",
    "QVB handoffs idle_end 3",
    "QVB snap idle_end task=9 State: S (sleeping) PPid: 1 voluntary_ctxt_switches: 114810 "
    "nonvoluntary_ctxt_switches: 1 Rss: 448 kB schedstat=1900000000,1,1 wchan=x exit_code=0",
    "QVB writable ready=1 writable=0 entropy_avail=1010"]
OLD_DRIVER = dict(
    nothing=["QVB ready 0", "QVB entropy_avail 12",
             "QVB writable ready=0 writable=1 entropy_avail=12"],
    urandom=["QVB reader kind=urandom got=32 error=0 ready_before=0 ready_after=0 blocked=0.001 "
             "cpu=0.001", "QVB ready 0",
             "QVB klog [    3.100000] random: reader: uninitialized urandom read (32 bytes read)"],
    getrandom=["QVB ready 0", "QVB readers_running after 120 s"],
    random=["QVB ready 0", "QVB readers_running after 120 s"],
    quorvend=[*DAEMON, *OLD_SERVED, "QVB writable ready=1 writable=0 entropy_avail=3500"],
    demand=["QVB drain seconds=60 got=0 reads=0 first=none ready_before=0 ready_after=0 cpu=0.0",
            "QVB ready 0"],
    **{"demand-quorvend": [
        "QVB handoffs demand_start 0", START,
        "QVB drain seconds=60 got=1614 reads=9 first=11.2 ready_before=0 ready_after=1 cpu=0.0",
        "QVB handoffs demand_end 6", READY, "QVB ready 1",
        "QVB writable ready=1 writable=1 entropy_avail=410"]})
# As Debian 11's 5.10 behaves: a /dev/urandom read hands out unseeded bytes,
# the blocking readers seed the kernel, and /dev/random no longer calls once
# the kernel is ready.
SEEDS = ("QVB reader kind={} got=32 error=0 ready_before=0 ready_after=1 blocked=2.060 cpu=2.0",
         "QVB klog [    3.000000] qvboot: reader {} calls", "QVB klog [    5.060000] random: crng "
         "init done", "QVB ready 1", "QVB writable ready=1 writable=0 entropy_avail=256")
NEW_DRIVER = dict(OLD_DRIVER, **{
    "getrandom": [line.format("getrandom") for line in SEEDS],
    "random": [line.format("random") for line in SEEDS],
    "quorvend": [*DAEMON, *SERVED, "QVB writable ready=1 writable=0 entropy_avail=256"],
    "demand": ["QVB drain seconds=60 got=2800000 reads=5400 first=2.1 ready_before=0 "
               "ready_after=1 cpu=2.7", "QVB ready 1"],
    "demand-quorvend": ["QVB handoffs demand_start 0", START,
                        "QVB drain seconds=60 got=2800000 reads=5400 first=2.1 ready_before=0 "
                        "ready_after=1 cpu=2.7", "QVB handoffs demand_end 0",
                        "QVB klog [    5.100000] random: crng init done", "QVB ready 1",
                        "QVB writable ready=1 writable=0 entropy_avail=256"]})


class KernelCheck(unittest.TestCase):
    def test_the_verdict_says_what_the_cells_show(self):
        cases = [
            ("old driver", cells_of("poolsize=4096 write_wakeup_threshold=896", **OLD_DRIVER),
             ["without quorvend this kernel was not ready in 120 s; with it, ready 9.6 s after "
              "the daemon's start",
              "a /dev/urandom reader gets unseeded bytes",
              "a blocking getrandom() does not return its bytes in 120 s",
              "a /dev/random read does not return its bytes in 120 s",
              "every reader after quorvend's first credited hand-off was served (/dev/random: 24 "
              "of 32 bytes at once: the old driver's blocking pool)",
              "a consumer of /dev/random gets nothing without a daemon (0 bytes in 60 s) and "
              "26.9 B/s with quorvend",
              "calls for entropy again whenever its pool is low"],
             ["poolsize) 4096 bits", "write_wakeup_threshold 896", "still calls for entropy",
              "quorvend made 6 hand-offs", "no return in 120 s",
              "ready 9.6 s after its start, at its first hand-off"]),
            ("old driver, its first block credited 0",
             cells_of("poolsize=4096 write_wakeup_threshold=896",
                      **dict(OLD_DRIVER, quorvend=ZEROED_FIRST)),
             ["with it, ready 11.9 s after the daemon's start, at its second hand-off: its first "
              "block failed the bit repetition count test and was credited 0 bits",
              "every reader after quorvend's first credited hand-off was served (/dev/random: 24 "
              "of 32 bytes at once: the old driver's blocking pool)"],
             ["clock source tsc", "quorvend from the start: its first block failed the bit "
              "repetition count test and was credited 0 bits; ready at its second hand-off, "
              "11.9 s after its start, 1.3 CPU-s; every reader after its first credited "
              "hand-off was served at once, in 0.001 s at most (/dev/random: 24 of 32 bytes at "
              "once: the old driver's blocking pool); then 34800 wake-ups in the 20 s after: 1 "
              "hand-off in that window, the pool then at 1010 of 4096 bits (the kernel calls for "
              "entropy below 896)"]),
            ("5.10", cells_of("poolsize=256 write_wakeup_threshold=256", **NEW_DRIVER),
             ["without quorvend this kernel was not ready in 120 s; with it",
              "a /dev/urandom reader gets unseeded bytes",
              "the kernel seeds itself in a getrandom() call (2.06 s), a /dev/random read "
              "(2.06 s)"],
             ["no longer calls for entropy", "quorvend made 0 hand-offs", "'uninitialized "
              "urandom read'"]),
        ]
        for name, findings, verdict_says, lines_say in cases:
            with self.subTest(kernel=name):
                verdict = "; ".join(findings.verdict())
                for words in verdict_says:
                    self.assertIn(words, verdict)
                text = "\n".join(report_lines(findings))
                for words in lines_say:
                    self.assertIn(words, text)
                self.assertNotIn("qv", text.replace("qvboot", ""))
        new = cells_of("poolsize=256 write_wakeup_threshold=256", **NEW_DRIVER)
        self.assertNotIn("consumer of /dev/random gets nothing", "; ".join(new.verdict()))
        self.assertNotIn("again whenever", "; ".join(new.verdict()))

    def test_readers_that_were_not_served_are_named_with_their_counts(self):
        """A reader of a kernel that was not ready before its call, or that
        stalled, is not served; a short read of a ready kernel is."""
        cases = [
            (OLD_SERVED, "every reader after its first credited hand-off was served at once"),
            ([SERVED[0].replace("ready_before=1", "ready_before=0"), *SERVED[1:]],
             "not every reader after its first credited hand-off was served: the urandom reader "
             "got 32 bytes in 0.001 s, the kernel not ready before its call"),
            ([SERVED[0], SERVED[1], SERVED[2].replace("blocked=0.001", "blocked=1.020")],
             "not every reader after its first credited hand-off was served: the getrandom "
             "reader got 32 bytes in 1.020 s, the kernel ready before its call"),
        ]
        for readers, words in cases:
            with self.subTest(words=words):
                findings = cells_of("poolsize=4096 write_wakeup_threshold=896",
                                    quorvend=[*DAEMON, *readers])
                self.assertIn(words, findings.daemon_words())

    def test_blocks_credited_0_are_counted_whatever_the_credit(self):
        """The busy cell, and a daemon none of whose blocks was credited
        within the bound: each block credited 0 counted with its test."""
        alarm = "health test failed: {}; this block is credited 0 bits"
        busy = ["QVB busy pid=77", START, alarm.format("bit adaptive proportion"),
                "QVB klog [   13.300000] random: crng init done",
                "QVB wait_ended [   13.300000] random: crng init done", "QVB handoffs ready 2",
                "QVB ready 1", "QVB handoffs idle_start 2", "QVB handoffs idle_end 2"]
        never = [START, *[alarm.format(test) for test in ("bit repetition count",
                                                          "bit adaptive proportion")],
                 "QVB wait_ended [  123.0] qvboot: bound of 120 s reached waiting for readiness",
                 "QVB handoffs ready 2", "QVB ready 0",
                 "QVB handoff_wait none within 120 s; credited 0: 2"]
        findings = cells_of("poolsize=256 write_wakeup_threshold=256",
                            **dict(NEW_DRIVER, busy=busy))
        self.assertIn("quorvend beside a process that never sleeps: 1 block credited and 1 "
                      "credited 0 by the window's end (the first alarm: the bit adaptive "
                      "proportion test); its first block failed the bit adaptive proportion "
                      "test and was credited 0 bits; ready at its second hand-off, 10.3 s after "
                      "its start (without the busy process: 9.6 s)",
                      "\n".join(report_lines(findings)))
        self.assertIn("beside a process that never sleeps it made the kernel ready 10.3 s after "
                      "its start, against 9.6 s without, 1 block credited 0 first",
                      "; ".join(findings.verdict()))
        unready = cells_of("poolsize=256 write_wakeup_threshold=256", quorvend=never)
        self.assertEqual(unready.daemon_words(),
                         "the kernel was not ready 120 s after its start: its 2 hand-offs, every "
                         "one credited 0 (bit repetition count, bit adaptive proportion)")

    def test_what_could_not_be_measured_or_finished_is_named(self):
        untraced = cells_of("poolsize=256 write_wakeup_threshold=256", nothing=["QVB tracing 0"],
                            quorvend=["QVB tracing 0", *DAEMON[:-2],
                                      DAEMON[-2].replace("2790000000,1,1", "")])
        self.assertEqual(len(untraced.unmeasured()), 3)  # hand-offs, CPU, writability
        cut = Findings({"nothing": [report_of("QVB init mode=none", mode="none")]}, 120)
        self.assertIn("nothing: qemu exited", "\n".join(report_lines(cut)))

    def test_a_file_is_refused_before_any_boot_unless_qemu_can_load_it(self):
        bzimage = bytearray(1024)
        bzimage[0x202:0x206] = b"HdrS"
        image = bytearray(1024)
        image[0x38:0x3c] = b"ARM\x64"
        elf_arm64 = b"\x7fELF\x02\x01" + bytes(12) + (183).to_bytes(2, "little") + bytes(100)
        self.assertEqual([kernel_kind(bytes(data)) for data in
                          (bzimage, image, elf_arm64, b"#!/bin/sh\n" * 100)],
                         ["x86", "arm64", "ELF arm64", None])
        cases = [(b"text, not a kernel\n" * 100, "x86_64", "it is not a kernel image"),
                 (image, "x86_64", "for arm64, not for x86_64: boot it with --arch arm64"),
                 (bzimage, "x86_64", None), (image, "arm64", None),
                 (gzip.compress(bytes(image)), "arm64", None),
                 (gzip.compress(b"text\n" * 100), "arm64", "it is not a kernel image")]
        for data, arch, refusal in cases:
            with self.subTest(arch=arch, refusal=refusal), \
                    mock.patch.object(Path, "is_file", return_value=True), \
                    mock.patch.object(Path, "open", mock.mock_open(read_data=bytes(data))):
                said = refuse_file(Path("k"), ARCHES[arch])
                self.assertEqual(said, refusal) if refusal is None else self.assertIn(refusal, said)

    def test_a_guest_that_never_reached_init_is_named_by_what_it_lacks(self):
        cases = [
            ([], "printed nothing on the guest's serial port (ttyS0)"),
            (["qemu-system-x86_64: Error loading uncompressed kernel without PVH ELF Note"],
             "qemu could not start it: Error loading uncompressed kernel"),
            (["[    1.0] Linux version 4.19.79", "[    2.0] Kernel panic - not syncing: VFS: "
              "Unable to mount root fs on unknown-block(0,0)"], "did not unpack the guest's "
                                                                "initramfs"),
            (["[    1.0] Linux version 4.19.79", "QVB error no devtmpfs: the kernel cannot mount "
              "it (CONFIG_DEVTMPFS)"], "cannot mount devtmpfs"),
            (["[    1.0] Linux version 4.19.79", "[    2.0] Run /init as init process",
              "[    2.1] Failed to execute /init (error -8)"], "could not run the guest's /init"),
            (["[    1.0] Linux version 4.19.79"], "never started /init"),
        ]
        for lines, words in cases:
            with self.subTest(words=words):
                report = report_of(mode="none")
                report.lines = lines
                self.assertIn(words, why_not_booted(report, "ttyS0"))

    def test_the_watch_shows_no_setting_of_the_harness(self):
        cases = [("Command line: console=ttyS0 panic=-1 qvmode=quorvend qvblock=0 qvreadat=init",
                  "Command line: console=ttyS0 panic=-1"),
                 ('Unknown kernel command line parameters "qvmode=quorvend qvblock=0", will be '
                  'passed to user space.', None),
                 ("qvboot: starting quorvend", "the guest's init: starting quorvend"),
                 ("qvboot: reader urandom calls", None),
                 ("random: crng init done", "random: crng init done"),
                 ("Freeing unused kernel memory", None)]
        for message, shown in cases:
            with self.subTest(message=message):
                self.assertEqual(shown_kernel_line(message), shown)


REPORT = """state running
kernel 6.1.0-50-amd64
unit quorvend.service LoadState=loaded ActiveState=active NRestarts=0
started quorvend.service 2.531
process quorvend.service pid=301 state=S switches_before=7 switches_after=7
begin random
[    9.123456] random: crng init done
end random
daemon pid=5 state=S
stop_rc 0
done 1
"""


class ReportDisk(unittest.TestCase):
    def test_a_report(self):
        report = DiskReport("t", Path("t.log"))
        report.take(REPORT)
        self.assertTrue(report.done and report.started)
        self.assertEqual(report.values["state"], "running")
        self.assertEqual(report.unit("quorvend.service")["ActiveState"], "active")
        self.assertEqual(report.seconds("started quorvend.service"), 2.531)
        self.assertEqual(report.process("quorvend.service")["switches_after"], "7")
        self.assertEqual(report.pairs("daemon"), {"pid": "5", "state": "S"})
        self.assertAlmostEqual(report.ready_s, 9.123456)
        self.assertEqual(report.values["stop_rc"], "0")

    def test_a_guest_that_wrote_nothing(self):
        report = DiskReport("t", Path("t.log"), killed=True)
        report.take("")
        self.assertFalse(report.started)
        self.assertIn("killed at the hard limit", report.describe_failure())

    def test_the_parser_knows_every_word_of_the_report_scripts(self):
        for script in ("guest-check", "guest-check-sysvinit", "guest-report.sh"):
            with self.subTest(script=script):
                words = {w for w in said(GUEST / script) if not w.endswith("_rc")}
                self.assertEqual(words - report_disk.WORDS - report_disk.NAMED_WORDS, set())


class SeedMaskedBoot(unittest.TestCase):
    """The Debian 11 boot whose readiness is the daemon's alone: ready at its
    first credited hand-off, or honest about blocks it credited 0."""

    @staticmethod
    def report(ready: bool, health_lines: int, switches: tuple[str, str]) -> DiskReport:
        report = DiskReport("sysboot-bullseye-seed-masked", Path("t.log"))
        journal = "\n".join(f"quorvend[9]: health test failed: bit repetition count; this "
                             f"block is credited 0 bits" for _ in range(health_lines))
        report.take(f"""started quorvend.service 7.845
process quorvend.service pid=9 state=R switches_before={switches[0]} switches_after={switches[1]}
begin random
{"[   30.5] random: crng init done" if ready else ""}
end random
begin journal quorvend.service
{journal}
end journal quorvend.service
done 1
""")
        return report

    def test_verdicts(self):
        common = [checks.Check("the kernel is ready", False, ""),
                  checks.Check("the daemon sits in its wait after readiness", False, ""),
                  checks.Check("quorvend.service active, not restarted", True, "")]
        # name, ready, health lines, switches, passes, what the last check says
        cases = [
            ("ready after blocks credited 0", True, 2, ("5", "5"), True, "blocks credited 0"),
            ("never credited, collecting, each block named", False, 3, ("5", "90"), True,
             "3 (bit repetition count)"),
            ("never ready and no block named", False, 0, ("5", "90"), False, "no block"),
            ("never ready, blocks named, but not collecting", False, 3, ("5", "5"), False,
             "not collecting"),
        ]
        for name, ready, lines, switches, passes, said in cases:
            with self.subTest(name):
                report = self.report(ready, lines, switches)
                verdict = sysboot_test.masked_checks(report, common, "")
                self.assertEqual(verdict[-1].passed, passes, verdict[-1].line())
                self.assertIn(said, verdict[-1].detail)
                # Without a credited block, only the checks that need one give way.
                names = {check.name for check in verdict}
                self.assertEqual("the kernel is ready" in names, ready)
                self.assertIn("quorvend.service active, not restarted", names)


class CheckVocabulary(unittest.TestCase):
    def test_lines_say_pass_or_fail(self):
        self.assertEqual(Check("x", True, "seen").line(), "PASS x: seen")
        self.assertEqual(Check("x", False, "seen", "boot 1").line(), "FAIL boot 1: x: seen")

    def test_the_guard_stands_for_a_guest_that_never_came_up(self):
        @guarded
        def body(report):
            return [Check(f"{report.name}: body", True, "")]

        self.assertEqual([c.title for c in body(report_of("QVB init mode=none"))], ["t: body"])
        stopped = body(report_of())
        self.assertEqual([(c.title, c.passed) for c in stopped],
                         [("t: the guest starts /init", False)])
        self.assertIn("console log: t.log", stopped[0].detail)
        unreported = body(DiskReport("d", Path("d.log")))
        self.assertEqual([c.title for c in unreported], ["d: the guest reported"])

    def test_exit_statuses(self):
        quiet = contextlib.redirect_stdout(io.StringIO())
        with quiet:
            self.assertEqual(checks.tally("t", [Check("a", True, "")], [], 0), checks.PASSED)
            self.assertEqual(checks.tally("t", [Check("a", True, ""), Check("b", False, "")], [],
                                          0), checks.FAILED)
        cases = [({}, checks.SKIPPED, "SKIP: no commit"),
                 ({"QUORVEND_NO_SKIP": "1"}, checks.FAILED, "FAIL: cannot run: no commit")]
        for env, status, line in cases:
            with self.subTest(env=env), mock.patch.dict(os.environ, env), \
                    contextlib.redirect_stdout(io.StringIO()) as out:
                os.environ.pop("QUORVEND_NO_SKIP", None) if not env else None
                with self.assertRaises(SystemExit) as ended:
                    checks.skip("no commit")
                self.assertEqual((ended.exception.code, out.getvalue().strip()), (status, line))
        with contextlib.redirect_stderr(io.StringIO()) as err, \
                self.assertRaises(SystemExit) as ended:
            checks.setup_failed(checks.SetupError("no qemu"))
        self.assertEqual((ended.exception.code, err.getvalue().strip()),
                         (checks.SETUP_FAILED, "setup failed: no qemu"))


class Width(unittest.TestCase):
    def test_the_processors_to_use_are_the_affinity_or_a_smaller_cgroup_quota(self):
        """A cgroup v2 tree in a folder: the process's own cgroup and the one
        above it, each with a cpu.max or none; the affinity mask 4
        processors."""
        cases = [
            # (cpu.max of the parent, of the process's own cgroup, width)
            (None, None, 4),
            ("max 100000", "max 100000", 4),
            (None, "200000 100000", 2),
            ("100000 100000", "max 100000", 1),
            ("300000 100000", "800000 100000", 3),
            (None, "150000 100000", 1),
            (None, "10000 100000", 1),
            (None, "900000 100000", 4),
        ]
        for parent_max, own_max, width in cases:
            with self.subTest(parent=parent_max, own=own_max), \
                    tempfile.TemporaryDirectory() as folder, \
                    mock.patch("os.sched_getaffinity", return_value={0, 1, 2, 3}):
                root = Path(folder) / "cgroup"
                own = root / "ci.slice" / "run.scope"
                own.mkdir(parents=True)
                for cgroup, text in ((own.parent, parent_max), (own, own_max)):
                    if text:
                        (cgroup / "cpu.max").write_text(text + "\n")
                listed = Path(folder) / "self-cgroup"
                listed.write_text("1:cpu:/\n0::/ci.slice/run.scope\n")
                self.assertEqual(usable_cpus(root, listed), width)
        self.assertEqual((cpu_quota("max 100000"), cpu_quota("250000 100000")), (None, 2.5))

    def test_without_a_cgroup_v2_the_affinity_alone(self):
        with mock.patch("os.sched_getaffinity", return_value={3, 7}):
            self.assertEqual(usable_cpus(Path("/nonexistent"), Path("/nonexistent")), 2)


class Presets(unittest.TestCase):
    def test_build_folders_come_from_the_presets(self):
        self.assertEqual(binary_dir("static"), SOURCE_DIR / "build-static")
        # A cross preset inherits the static one and names its own folder.
        self.assertEqual(binary_dir("cross-aarch64"), SOURCE_DIR / "build-cross-aarch64")

    def test_the_presets_leave_the_width_to_the_environment(self):
        """A preset's jobs field would override CMAKE_BUILD_PARALLEL_LEVEL and
        CTEST_PARALLEL_LEVEL, which CI sets from the processors it may use."""
        presets = json.loads((SOURCE_DIR / "CMakePresets.json").read_text())
        fixed = [p["name"] for p in presets["buildPresets"] if "jobs" in p] + \
            [p["name"] for p in presets["testPresets"] if "jobs" in p.get("execution", {})]
        self.assertEqual(fixed, [])


if __name__ == "__main__":
    unittest.main()
