#!/usr/bin/env python3
"""The packaged unit under real systemd: first boots of a minimal Debian 12
(systemd 252, Debian's kernel, the root mounted read-only until
systemd-remount-fs, an empty /etc/machine-id and so a transient one, no
random seed) with the project's .deb installed by dpkg -i, under qemu TCG on
one vCPU with no hardware random source and the CPU and boot loader
distrusted (see sysguest.py).

Every boot, with /tmp on the root file system and with tmp.mount enabled
(a tmpfs /tmp), must show from inside the guest: the system is "running"
(not "degraded"), quorvend.service is active and never restarted, the kernel
is ready and the daemon sits in its wait (no voluntary context switch in
10 s), nothing of quorvend's is in systemctl --failed or among the journal's
errors, systemd-analyze security rates the unit at 1.0 or below, and the
daemon's private /dev has the latency device, which its device policy lets
it write as it does /dev/random, while refusing /dev/null for writing. The
boots run side by side, so that a race with the mount changes of early boot
shows up over the batch rather than once in a while.

The control boot runs the same image with the unit's ordering after the
early-boot set-up removed (the unit as it was before): there the harness
must see the sandbox fail (226/NAMESPACE on the read-only root) and the
system degraded, or the checks could pass vacuously.

Run as root, from the top of the source tree:
python3 -m tests.sysboot.sysboot_test [--boots N] [--jobs J] [--deb PATH]
It installs what it needs with apt-get, builds the root file system with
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


def checks(report: sysguest.Report) -> list[tuple[str, bool, str]]:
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
    return [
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


def strip_ordering(tree: Path) -> None:
    """The control: the installed unit without its ordering after the early
    set-up."""
    sysguest.override_unit_without(tree, UNIT, ORDERING)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=6,
                        help="boots for each /tmp setting (default 6)")
    parser.add_argument("--jobs", type=int, default=7, help="guests at a time (default 7)")
    parser.add_argument("--deb", type=Path, help="the quorvend .deb (default: build it)")
    args = parser.parse_args()
    started = time.monotonic()
    try:
        sysguest.prepare_host()
        deb = args.deb.resolve() if args.deb else sysguest.build_package()
        log(f"setup: package {deb}")
        images = {
            "tmp-on-root": sysguest.build_image("test-tmp-on-root", [deb]),
            "tmpfs-tmp": sysguest.build_image("test-tmpfs-tmp", [deb], sysguest.enable_tmpfs_tmp),
            "control": sysguest.build_image("test-control", [deb], strip_ordering),
        }
    except SetupError as error:
        print(f"setup failed: {error}", file=sys.stderr, flush=True)
        return 2
    log(f"setup done in {time.monotonic() - started:.0f} s")
    runs = [(images["control"], "sysboot-control", "")]
    for index in range(args.boots):
        for setting in ("tmp-on-root", "tmpfs-tmp"):
            runs.append((images[setting], f"sysboot-{setting}-{index + 1}", ""))
    log(f"booting {len(runs)} guests, {args.jobs} at a time")
    reports = sysguest.boot_many(runs, args.jobs)

    failures = 0
    for report in reports[1:]:
        results = checks(report)
        bad = [r for r in results if not r[1]]
        failures += bool(bad)
        log(f"{'ok' if not bad else 'FAIL'}: {report.name} ({report.elapsed_s:.0f} s; "
            f"quorvend started at {report.values.get('started ' + UNIT, '-')} s, "
            f"crng ready at {report.ready_s} s, multi-user.target at "
            f"{report.values.get('active multi-user.target', '-')} s)")
        for what, passed, detail in results:
            if not passed:
                log(f"  FAIL: {what}: {detail}")
        if bad:
            log(f"  console: {report.console_path}")
    control = reports[0]
    missed = [what for what, passed, _ in checks(control) if not passed]
    namespace = any("NAMESPACE" in line for line in control.blocks.get("errors", []))
    control_ok = control.done and namespace and "systemctl is-system-running: running" in missed \
        and "quorvend.service active, not restarted" in missed
    log(f"{'ok' if control_ok else 'FAIL'}: the control (the unit without its ordering) "
        f"fails the checks: {'; '.join(missed) or 'none'}"
        f"{'; 226/NAMESPACE in the journal' if namespace else ''}")
    if not control_ok:
        failures += 1
        log(f"  console: {control.console_path}")
    good = len(reports) - 1 - sum(1 for r in reports[1:] if any(not c[1] for c in checks(r)))
    log(f"{good} of {len(reports) - 1} boots passed; whole test {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
