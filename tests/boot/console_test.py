#!/usr/bin/env python3
"""The boot harness's reader of a guest's console on lines as a starved
boot's console really shows them: whole, and cut by a kernel line that the
console put into the middle of one of the init's lines (seen in a boot of
the peer: "QVB foreground ... sys=0.02[    4.790878] qvboot: ..."). A cut
line must give what it still holds, and never stop the harness.

Run from the top of the source tree: python3 -m unittest tests.boot.console_test
"""

from __future__ import annotations

import unittest
from pathlib import Path

from tests.boot.qvboot import Report, parse_line

CUT = "[    4.790878] qvboot: first hand-off returned"


def report_of(*lines: str) -> Report:
    report = Report(name="t", arch="x86_64", log_path=Path("t.log"), mode="quorvend", bound=120,
                    idle=20, limit_s=0)
    for line in lines:
        report.take(parse_line(line))
    return report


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
        ]
        for line, holds in cases:
            with self.subTest(line=line):
                self.assertTrue(holds(report_of(line)))

    def test_kernel_lines_between_the_init_lines_still_count(self):
        report = report_of("[    2.776882] qvboot: starting quorvend",
                           "QVB klog [    2.776882] qvboot: starting quorvend",
                           "QVB klog [   11.398911] random: crng init done")
        self.assertAlmostEqual(report.start_to_ready_s, 11.398911 - 2.776882)


if __name__ == "__main__":
    unittest.main()
