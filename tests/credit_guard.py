#!/usr/bin/env python3
"""Fails if a test credits the machine's real pool with predictable bytes.

Runs each test program under strace, which follows every process it starts
and decodes every RNDADDENTROPY record as the kernel receives it, and the kernel's answer. /dev/random and /dev/urandom
feed the same pool, so every record that the kernel did not turn away as sent
to something other than a random device (ENOTTY, EBADF) is judged: with a
non-zero entropy_count it must carry bytes that the kernel's generator handed out (the payload lies within
the output of a getrandom call seen in the trace) or come from the daemon
itself, whose payload is its jitter (started without code interposed by
LD_PRELOAD). Anything else, accepted by the kernel or
refused, is reported with the process and program that sent it.

A planted credit (a 0, 1, ..., 255 ramp with 19996 bits, sent without the
privilege to credit, so that the kernel refuses it) runs first under the same
tracer; the check must catch it, or it proves nothing.

  credit_guard.py --daemon PATH [--daemon PATH...] [--exclude GTEST_PATTERNS] TEST_PROGRAM...

Tests that run a tracer themselves cannot run under this one (--exclude):
they run only the daemon, and check its records against its estimate.
Exit status: 0 passed, 1 a predictable credit or a failed test program, 77
skipped (strace missing).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The answers to a record sent to a descriptor that is not a random device.
# The device cannot be told from the trace itself: strace names a descriptor's
# device from its path looked up in strace's own mount namespace, not the
# traced process's.
NOT_A_RANDOM_DEVICE = ("-1 ENOTTY", "-1 EBADF")

# Drops every privilege before the request, so that the kernel refuses the
# ramp: the control must never really credit it.
PLANT = r"""
import fcntl, os, struct
fd = os.open("/dev/random", os.O_WRONLY)
if os.geteuid() == 0:
    os.setresuid(65534, 65534, 65534)
status = open("/proc/self/status").read()
if os.geteuid() == 0 or "CapEff:\t0000000000000000" not in status:
    raise SystemExit("the planted credit could still be accepted: not sent")
ramp = bytes(i % 256 for i in range(2500))
record = bytearray(struct.pack("ii", 19996, 2500) + ramp)
try:
    fcntl.ioctl(fd, 0x40085203, record, True)  # RNDADDENTROPY
except PermissionError:
    pass
"""

HEX = re.compile(r"\\x([0-9a-f]{2})")


def unhex(text):
    """Bytes of a string strace printed with -xx, or None if cut short."""
    if not text.startswith('"'):
        return None
    end = text.find('"', 1)
    if end == -1 or text[end + 1:end + 4] == "...":
        return None
    body = text[1:end]
    if len(body) % 4:
        return None
    return bytes(int(m.group(1), 16) for m in HEX.finditer(body))


def trace(command, trace_dir, env):
    os.makedirs(trace_dir)
    # -y names each descriptor's file, which tells the program that an
    # execveat of a descriptor runs (the daemon started as another user).
    strace = ["strace", "-ff", "-qq", "-y", "-o", os.path.join(trace_dir, "trace"),
              "-xx", "-s", "65536", "-e", "trace=ioctl,getrandom,%process",
              "-e", "verbose=ioctl", "-e", "abbrev=!execve", "--"]
    return subprocess.run(strace + command, env=env).returncode


def read_traces(trace_dir):
    """{pid: lines} from strace -ff's files trace.PID."""
    traces = {}
    for name in os.listdir(trace_dir):
        pid = int(name.rsplit(".", 1)[1])
        with open(os.path.join(trace_dir, name), errors="replace") as f:
            traces[pid] = f.read().splitlines()
    return traces


# How program() names what an execveat of a descriptor ran: the file as
# strace names it, which from a chroot, where the program ran in a mount
# namespace of its own, is its path outside the chroot.
THROUGH_DESCRIPTOR = "(through a descriptor) "


def is_daemon(program, daemon):
    if program.startswith(THROUGH_DESCRIPTOR):
        return program[len(THROUGH_DESCRIPTOR):].endswith(daemon)
    return program == daemon


def judge(traces, daemons):
    """The verdicts on every RNDADDENTROPY record that reached the pool."""
    # Which program each process runs at each of its lines: a child starts
    # with its parent's at the clone, and an execve replaces it.
    parent = {}
    for pid, lines in traces.items():
        for number, line in enumerate(lines):
            m = re.match(r"(clone3?|v?fork)\(.*\) = (\d+)$", line)
            if m:
                parent[int(m.group(2))] = (pid, number)

    def program(pid, upto):
        for line in reversed(traces.get(pid, [])[:upto]):
            m = re.match(r'execve\(("[^"]*")|execveat\(\d+<([^>]*)>, "", ', line)
            if m and line.endswith(" = 0"):
                if m.group(1) is not None:
                    path = (unhex(m.group(1)) or b"?").decode(errors="replace")
                else:
                    path = THROUGH_DESCRIPTOR + (unhex(f'"{m.group(2)}"') or b"?").decode(
                        errors="replace")
                # A daemon with code interposed (a fake clock, say) is no
                # longer the daemon whose payload is its jitter.
                strings = [unhex(q) or b"" for q in re.findall(r'"[^"]*"', line)]
                if any(s.startswith((b"LD_PRELOAD=", b"LD_AUDIT=")) for s in strings):
                    return path + " (with LD_PRELOAD)"
                return path
        if pid in parent:
            return program(*parent[pid])
        return "(the test program)"

    generated = []
    for lines in traces.values():
        for line in lines:
            m = re.match(r'getrandom\(("[^"]*"(?:\.\.\.)?), \d+, [^)]*\) = (\d+)$', line)
            if m:
                out = unhex(m.group(1))
                if out:
                    generated.append(out[: int(m.group(2))])

    verdicts = []
    for pid, lines in traces.items():
        for number, line in enumerate(lines):
            if "RNDADDENTROPY" not in line or not line.startswith("ioctl("):
                continue
            result = line.rsplit(" = ", 1)[-1]
            if result.startswith(NOT_A_RANDOM_DEVICE):
                continue
            count = re.search(r"entropy_count=(-?\d+)", line)
            buf = re.search(r'buf=("[^"]*"(?:\.\.\.)?)', line)
            credit = int(count.group(1)) if count else None
            payload = unhex(buf.group(1)) if buf else None
            who = program(pid, number)
            if credit == 0:
                kind = "no credit"
            elif any(is_daemon(who, daemon) for daemon in daemons):
                kind = "the daemon's jitter"
            elif payload and any(payload in out for out in generated):
                kind = "bytes from getrandom"
            else:
                kind = "PREDICTABLE"
            verdicts.append({"kind": kind, "pid": pid, "program": who, "credit": credit,
                             "payload": payload, "result": result})
    return verdicts


def report(verdicts):
    bad = [v for v in verdicts if v["kind"] == "PREDICTABLE"]
    for v in bad:
        start = v["payload"][:16].hex(" ") if v["payload"] else "(not readable)"
        print(f"  PREDICTABLE CREDIT: process {v['pid']} ({v['program']}) credited "
              f"{v['credit']} bits for a payload not from getrandom, starting {start}; "
              f"the kernel answered {v['result']}")
    return bad


def main():
    parser = argparse.ArgumentParser()
    # The daemon's builds: the dynamic one and the static copy.
    parser.add_argument("--daemon", action="append", required=True)
    parser.add_argument("--exclude", default="")
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()

    if shutil.which("strace") is None:
        if os.environ.get("QUORVEND_NO_SKIP") == "1":
            print("FAIL: cannot run: strace is not installed")
            return 1
        print("SKIP: strace is not installed")
        return 77

    env = dict(os.environ)
    if args.exclude:
        env["GTEST_FILTER"] = "-" + args.exclude
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        trace(["python3", "-c", PLANT], os.path.join(work, "control"), env)
        caught = report(judge(read_traces(os.path.join(work, "control")), args.daemon))
        if caught:
            print("ok: control: the planted predictable credit is caught")
        else:
            print("FAIL: control: the planted predictable credit went unnoticed")
            failures += 1

        for number, program in enumerate(args.programs):
            trace_dir = os.path.join(work, str(number))
            status = trace([program], trace_dir, env)
            verdicts = judge(read_traces(trace_dir), args.daemon)
            kinds = {}
            for v in verdicts:
                kinds[v["kind"]] = kinds.get(v["kind"], 0) + 1
            summary = ", ".join(f"{n} {k}" for k, n in sorted(kinds.items())) or "none"
            name = os.path.basename(program)
            if report(verdicts):
                print(f"FAIL: {name}: predictable credits to the real pool ({summary})")
                failures += 1
            else:
                print(f"ok: {name}: records that reached the pool: {summary}")
            if status != 0:
                print(f"FAIL: {name} exited with {status} under the tracer")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
