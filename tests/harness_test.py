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
import io
import json
import os
import re
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from harness import checks, console, report_disk
from harness.arches import ARCHES
from harness.checks import Check, guarded
from harness.console import Report, parse_line
from harness.host import SOURCE_DIR, binary_dir, cpu_quota, usable_cpus
from harness.peer import PEER_BINARY
from harness.qemu import Guest, command_line
from harness.report_disk import DiskReport

GUEST = SOURCE_DIR / "harness" / "guest"
CUT = "[    4.790878] qvboot: first hand-off returned"


def report_of(*lines: str) -> Report:
    report = Report(name="t", arch="x86_64", log_path=Path("t.log"), mode="quorvend", bound=120,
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
            ("health test failed: repetition count; this block is credited 0 bits",
             lambda r: r.alarms == [0]),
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

    def test_a_peer_boot_names_the_peer_to_the_init(self):
        guest = Guest(ARCHES["x86_64"], Path("k"), Path("i"))
        self.assertIn(f"qvpeer=/{PEER_BINARY}", command_line(guest, "peer", 120, 20, False, False))
        self.assertNotIn("qvpeer=", command_line(guest, "quorvend", 120, 20, False, False))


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
