#!/usr/bin/env python3
"""The packaged unit under real systemd: first boots of a minimal Debian 12
(systemd 252, Debian's kernel, the root mounted read-only until
systemd-remount-fs, an empty /etc/machine-id and so a transient one, no
random seed) and of a minimal Debian 11 (systemd 247, kernel 5.10), with the
project's .deb (built here, on the host's release) installed by dpkg -i,
under qemu TCG on one vCPU with no hardware random source and the CPU and
boot loader distrusted (see sysguest.py).

Every boot of Debian 12, with /tmp on the root file system and with
tmp.mount enabled (a tmpfs /tmp), and every one of Debian 11 must show from
inside the guest: the release asked for, the system is "running" (not
"degraded"), quorvend.service is active and never restarted, the kernel is
ready and the daemon sits in its wait (no voluntary context switch in 10 s),
systemd read every line of the unit or ignored a directive it does not know
(never a value it could not parse), nothing of quorvend's is in systemctl
--failed or among the journal's errors, systemd-analyze security rates the
unit at 1.0 or below, and the daemon's private /dev has the latency device,
which its device policy lets it write as it does /dev/random, while refusing
/dev/null for writing. The boots run side by side, so that a race with the
mount changes of early boot shows up over the batch rather than once in a
while.

The control boot of Debian 12 runs the image with the unit's ordering after
the early-boot set-up removed (the unit as it was before): there the harness
must see the sandbox fail (226/NAMESPACE on the read-only root) and the
system degraded, or the checks could pass vacuously.

Debian 11's kernel warns of every /dev/urandom read made before it is ready;
systemd 247 itself makes such reads before any unit can start. The test
counts the warnings, with the daemon and, as the control, with its unit
masked (which must fail the unit's check, and show the warnings). With
systemd-random-seed.service masked nothing else blocks in getrandom() for
the kernel: there the daemon must make the kernel ready after its start,
while the control without it must leave the kernel unready (the readiness
check failing) within the guest's 120 s wait.

Run as root, from the top of the source tree:
python3 -m tests.sysboot.sysboot_test [--boots N] [--bullseye-boots N] [--jobs J] [--deb PATH]
It installs what it needs with apt-get, builds the root file systems with
mmdebstrap into build-sysboot/cache/ (once), and the package with
dpkg-buildpackage unless --deb names one. Logs and reports:
build-sysboot/logs/. Exit status: 0 if every check passed, 1 if one failed,
2 if setup failed.
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from pathlib import Path

from tests.sysboot import sysguest
from tests.sysboot.sysguest import SetupError, log

UNIT = "quorvend.service"
# The ordering lines the control takes out of the installed unit.
ORDERING = re.compile(r"^After=.*(systemd-tmpfiles-setup|systemd-random-seed|"
                      r"systemd-machine-id-commit).*\n", re.MULTILINE)


SEED_MASK = "systemd.mask=systemd-random-seed.service"
UNIT_MASK = f"systemd.mask={UNIT}"
# What systemd may say of a line of the unit as it loads it: that it ignores
# a directive it does not know (one newer than its version).
IGNORED_DIRECTIVE = re.compile(r":\d+: Unknown key name '\w+' in section '\w+', ignoring\.$")
# The control for that check: a value newer than systemd 247 for a directive
# it knows (ProtectHostname=private came long after it).
PROTECT_HOSTNAME = re.compile(r"^ProtectHostname=yes$", re.MULTILINE)


def unit_file_complaints(report: sysguest.Report) -> list[str]:
    """What systemd said of the unit file beyond ignoring directives that
    are newer than it."""
    return [line for line in report.blocks.get("unit file", [])
            if not IGNORED_DIRECTIVE.search(line)]


def ignored_directives(report: sysguest.Report) -> list[str]:
    return re.findall(r"Unknown key name '(\w+)'", "\n".join(report.blocks.get("unit file", [])))


def checks(report: sysguest.Report, root: sysguest.Root) -> list[tuple[str, bool, str]]:
    """(what, passed, detail) for one boot."""
    if not report.done:
        how = "qemu killed at the hard limit" if report.killed else "the guest wrote no report"
        return [("the guest reported", False, f"{how}; console: {report.console_path}")]
    unit = report.unit(UNIT)
    process = report.process(UNIT)
    console = report.console_path.read_text(errors="replace")
    failed = [line for line in report.blocks.get("failed", []) if "quorvend" in line]
    errors = [line for line in report.blocks.get("errors", []) if "quorvend" in line]
    exposure = report.exposure
    latency = report.fields("latency", UNIT)
    flags = set(report.values.get("cpu_flags", "").split())
    complaints = unit_file_complaints(report)
    return [
        (f"{root.describe}",
         report.values.get("systemd", "").startswith(root.systemd)
         and report.values.get("kernel", "").startswith(root.kernel),
         f"{report.values.get('systemd', '-')}, kernel {report.values.get('kernel', '-')}"),
        ("a first boot, without RDRAND/RDSEED or a hardware random source",
         "Installed transient /etc/machine-id file." in console
         and not flags & {"rdrand", "rdseed"} and report.values.get("hwrng") == "none",
         f"hwrng {report.values.get('hwrng')}, rdrand/rdseed: "
         f"{' '.join(sorted(flags & {'rdrand', 'rdseed'})) or 'neither'}"),
        ("systemctl is-system-running: running", report.values.get("state") == "running",
         report.values.get("state", "-")),
        ("quorvend.service active, not restarted",
         unit.get("ActiveState") == "active" and unit.get("NRestarts") == "0",
         " ".join(f"{k}={v}" for k, v in unit.items())),
        ("the kernel is ready", report.ready_s is not None,
         f"crng init done at {report.ready_s} s"),
        ("the daemon sits in its wait after readiness",
         process.get("state") == "S" and process.get("switches_before") is not None
         and process.get("switches_before") == process.get("switches_after"),
         " ".join(f"{k}={v}" for k, v in process.items()) or "no main process"),
        ("systemd read every line of the unit, or ignored directives newer than it",
         not complaints, "; ".join(complaints)),
        ("nothing of quorvend's in systemctl --failed", not failed, "; ".join(failed)),
        ("nothing of quorvend's among the journal's errors", not errors, "; ".join(errors)),
        ("systemd-analyze security: exposure <= 1.0", exposure is not None and exposure <= 1.0,
         f"{exposure}"),
        ("the unit gives the daemon /dev/cpu_dma_latency for writing, and its device policy "
         "refuses what it does not list",
         latency.get("host", "none") != "none" and latency.get("device") == latency.get("host")
         and latency.get("write") == "opened" and latency.get("random_write") == "opened"
         and latency.get("null_write") == "refused",
         " ".join(f"{k}={v}" for k, v in latency.items()) or "no main process"),
    ]


def newer_value(tree: Path) -> None:
    """The control of the unit-file check: a value systemd 247 cannot parse."""
    sysguest.override_unit_without(tree, UNIT, PROTECT_HOSTNAME, "ProtectHostname=private")


def strip_ordering(tree: Path) -> None:
    """The control: the installed unit without its ordering after the early
    set-up."""
    sysguest.override_unit_without(tree, UNIT, ORDERING)


def describe(report: sysguest.Report) -> str:
    """One boot's figures: its time, the unit's start, readiness and, where
    the kernel gives them, its urandom warnings."""
    text = (f"{report.elapsed_s:.0f} s; quorvend started at "
            f"{report.values.get('started ' + UNIT, '-')} s, crng ready at {report.ready_s} s, "
            f"multi-user.target at {report.values.get('active multi-user.target', '-')} s")
    if report.urandom_warnings:
        held = (f"{report.urandom_warnings_held_back} held back" if report.ready_s is not None
                else "held back: not told while unready")
        text += (f"; urandom warnings {report.urandom_warnings} printed, {held}, "
                 f"from {', '.join(sorted(set(report.urandom_readers)))}")
    if ignored_directives(report):
        text += f"; systemd ignored {', '.join(ignored_directives(report))}"
    return text


def control_result(report: sysguest.Report, root: sysguest.Root, required: set[str],
                   allowed: set[str] | None = None,
                   extra: tuple[str, bool] = ("", True)) -> tuple[bool, str]:
    """A control passes when the checks it exists for fail and the extra
    condition holds; where `allowed` is given, no check outside the required
    and allowed ones may fail (else the boot went wrong in some other way)."""
    missed = {what for what, passed, _ in checks(report, root) if not passed}
    ok = (report.done and required <= missed and extra[1]
          and (allowed is None or missed <= required | allowed))
    return ok, f"fails: {'; '.join(sorted(missed)) or 'nothing'}{extra[0]}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=6,
                        help="Debian 12 boots for each /tmp setting (default 6)")
    parser.add_argument("--bullseye-boots", type=int, default=3,
                        help="Debian 11 boots with the daemon and the seed unit (default 3)")
    parser.add_argument("--jobs", type=int, default=7, help="guests at a time (default 7)")
    parser.add_argument("--deb", type=Path, help="the quorvend .deb (default: build it)")
    args = parser.parse_args()
    started = time.monotonic()
    bookworm, bullseye = sysguest.ROOTS["bookworm"], sysguest.ROOTS["bullseye"]
    try:
        sysguest.prepare_host()
        deb = args.deb.resolve() if args.deb else sysguest.build_package()
        log(f"setup: package {deb}")
        images = {
            "tmp-on-root": sysguest.build_image("test-tmp-on-root", [deb]),
            "tmpfs-tmp": sysguest.build_image("test-tmpfs-tmp", [deb], sysguest.enable_tmpfs_tmp),
            "control": sysguest.build_image("test-control", [deb], strip_ordering),
            "bullseye": sysguest.build_image("test-bullseye", [deb], root=bullseye),
            "bullseye-newer-value": sysguest.build_image("test-bullseye-newer-value", [deb],
                                                         newer_value, root=bullseye),
        }
    except SetupError as error:
        print(f"setup failed: {error}", file=sys.stderr, flush=True)
        return 2
    log(f"setup done in {time.monotonic() - started:.0f} s")
    # The control that leaves the kernel unready runs longest (the guest's
    # full wait): it goes first.
    controls = [(images["bullseye"], "sysboot-bullseye-seed-masked-control",
                 f"{SEED_MASK} {UNIT_MASK}"),
                (images["control"], "sysboot-control", ""),
                (images["bullseye"], "sysboot-bullseye-control", UNIT_MASK),
                (images["bullseye-newer-value"], "sysboot-bullseye-newer-value-control", "")]
    runs = [(images["bullseye"], "sysboot-bullseye-seed-masked", SEED_MASK)]
    for index in range(args.bullseye_boots):
        runs.append((images["bullseye"], f"sysboot-bullseye-{index + 1}", ""))
    for index in range(args.boots):
        for setting in ("tmp-on-root", "tmpfs-tmp"):
            runs.append((images[setting], f"sysboot-{setting}-{index + 1}", ""))
    log(f"booting {len(controls) + len(runs)} guests, {args.jobs} at a time")
    reports = sysguest.boot_many(controls + runs, args.jobs)
    root_of = {name: image.root for image, name, _ in controls + runs}
    unready_control, control, bullseye_control, newer_value_control = reports[:len(controls)]
    boots = reports[len(controls):]

    failures = 0
    for report in boots:
        results = checks(report, root_of[report.name])
        if report.name.endswith("seed-masked"):
            start = report.seconds(f"started {UNIT}")
            results.append(("with nothing else blocking, the daemon made the kernel ready",
                            start is not None and report.ready_s is not None
                            and report.ready_s > start,
                            f"started at {start} s, ready at {report.ready_s} s"))
        bad = [r for r in results if not r[1]]
        failures += bool(bad)
        log(f"{'ok' if not bad else 'FAIL'}: {report.name} ({describe(report)})")
        for what, passed, detail in results:
            if not passed:
                log(f"  FAIL: {what}: {detail}")
        if bad:
            log(f"  console: {report.console_path}")

    namespace = any("NAMESPACE" in line for line in control.blocks.get("errors", []))
    no_daemon = {"the daemon sits in its wait after readiness",
                 "systemd-analyze security: exposure <= 1.0",
                 "the unit gives the daemon /dev/cpu_dma_latency for writing, and its device "
                 "policy refuses what it does not list"}
    results = [
        ("the control (the unit without its ordering) fails the checks",
         *control_result(control, bookworm, {"systemctl is-system-running: running",
                                              "quorvend.service active, not restarted"},
                         extra=("; 226/NAMESPACE in the journal" if namespace else "", namespace))),
        ("the control of Debian 11 (the unit masked) fails the unit's check and shows "
         "the kernel's urandom warnings",
         *control_result(bullseye_control, bullseye, {"quorvend.service active, not restarted"},
                         no_daemon, (f"; {describe(bullseye_control)}",
                                     bullseye_control.urandom_warnings > 0))),
        ("the control of Debian 11 with the seed unit masked and no daemon leaves "
         "the kernel unready",
         *control_result(unready_control, bullseye, {"the kernel is ready"},
                         no_daemon | {"quorvend.service active, not restarted"},
                         (f"; {describe(unready_control)}", unready_control.urandom_warnings > 0))),
        ("the control of Debian 11 with a value newer than systemd 247 in the unit fails "
         "the unit-file check alone",
         *control_result(newer_value_control, bullseye,
                         {"systemd read every line of the unit, or ignored directives newer than it"},
                         set(), (f"; {'; '.join(unit_file_complaints(newer_value_control))}", True))),
    ]
    for (what, ok, detail), report in zip(results, (control, bullseye_control, unready_control,
                                                   newer_value_control)):
        log(f"{'ok' if ok else 'FAIL'}: {what}: {detail}")
        if not ok:
            failures += 1
            log(f"  console: {report.console_path}")
    good = sum(1 for r in boots
               if all(c[1] for c in checks(r, root_of[r.name])))
    log(f"{good} of {len(boots)} boots passed the common checks; "
        f"whole test {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
