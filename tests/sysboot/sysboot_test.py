#!/usr/bin/env python3
"""The packaged unit under real systemd, and the init script under
sysvinit: first boots of a minimal Debian 12 (systemd 252, Debian's kernel,
the root mounted read-only until systemd-remount-fs, an empty
/etc/machine-id and so a transient one, no random seed) with the project's
.deb installed by dpkg -i, under qemu TCG on one vCPU with no hardware
random source and the CPU and boot loader distrusted (see sysguest.py).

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

Beside them, first boots of the same Debian 12 with sysvinit-core in place
of systemd (the same package installed with dpkg -i) must show: rcS started
the daemon through /etc/init.d/quorvend, detached and asleep in its wait;
"service quorvend status" says it runs (0); "service quorvend stop" exits 0
and leaves no process of it; status then says it does not run (3); "service
quorvend start" starts one again. Their control is the same image with the
init script removed (update-rc.d quorvend remove): no daemon runs there, so
those checks must fail. The same checks, with rc-service in place of service
and OpenRC's sysinit runlevel in place of rcS, hold for Debian 12 with
OpenRC running the runlevels under sysvinit's init, with openrc/quorvend in
place of the package's script; its control lacks that script.

Run as root, from the top of the source tree:
python3 -m tests.sysboot.sysboot_test [--boots N] [--sysvinit-boots N]
    [--openrc-boots N] [--system bookworm|bookworm-sysvinit|bookworm-openrc]...
    [--jobs J] [--deb PATH]
It installs what it needs with apt-get, builds the root file system with
mmdebstrap into build-sysboot/cache/ (once), and the package with
dpkg-buildpackage unless --deb names one. Logs and reports:
build-sysboot/logs/. Exit status: 0 if every check passed, 1 if one failed,
2 if setup failed.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import re
import shutil
import sys
import time
from dataclasses import dataclass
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


@dataclass(frozen=True)
class Rc:
    """What the script's runlevel system shows: where the script is
    registered (a report key and its check's name) and the words of the
    status action for a running and a stopped daemon."""
    registered_key: str
    registered: str
    running: str
    stopped: str


SYSV_RC = Rc("rcs_links", "rcS starts /etc/init.d/quorvend", "is running", "not running")
OPENRC = Rc("openrc_sysinit", "OpenRC's sysinit runlevel holds quorvend", "started", "stopped")
STARTED_AT_BOOT = "the daemon runs after the boot, detached (parent 1)"


def sysvinit_checks(report: sysguest.Report, rc: Rc = SYSV_RC) -> list[tuple[str, bool, str]]:
    """(what, passed, detail) for one boot under sysvinit's init."""
    if not report.done:
        how = "qemu killed at the hard limit" if report.killed else "the guest wrote no report"
        return [("the guest reported", False, f"{how}; console: {report.console_path}")]
    values = report.values
    flags = set(values.get("cpu_flags", "").split())
    links = [link for link in values.get(rc.registered_key, "").split()
             if link.endswith("quorvend")]
    at_boot = values.get("processes_at_boot", "").split()
    process = dict(re.findall(r"(\w+)=(\S*)", values.get("daemon", "")))
    after_stop = values.get("processes_after_stop", "").split()
    after_start = values.get("processes_after_start", "").split()

    tool = values.get("tool", "service")

    def output(block: str) -> str:
        return " ".join(report.blocks.get(block, [])).strip()

    return [
        ("a first boot under sysvinit, without RDRAND/RDSEED or a hardware random source",
         values.get("pid1") == "init" and values.get("systemd_runs") == "no"
         and not flags & {"rdrand", "rdseed"} and values.get("hwrng") == "none",
         f"PID 1 {values.get('pid1')}, systemd runs: {values.get('systemd_runs')}, "
         f"hwrng {values.get('hwrng')}, rdrand/rdseed: "
         f"{' '.join(sorted(flags & {'rdrand', 'rdseed'})) or 'neither'}"),
        (rc.registered, len(links) == 1, f"{rc.registered_key}: {values.get(rc.registered_key)}"),
        (STARTED_AT_BOOT,
         len(at_boot) == 1 and at_boot[0].split(":")[2:] == ["1"],
         f"processes (pid:state:parent): {' '.join(at_boot) or 'none'}"),
        ("the kernel is ready", report.ready_s is not None,
         f"crng init done at {report.ready_s} s, the daemon started at "
         f"{values.get('started_s', '-')} s"),
        ("the daemon sits in its wait after readiness",
         process.get("state") == "S" and process.get("switches_before") is not None
         and process.get("switches_before") == process.get("switches_after"),
         " ".join(f"{k}={v}" for k, v in process.items()) or "no process"),
        (f"{tool} quorvend status: running (0)",
         values.get("status_at_boot_rc") == "0" and rc.running in output("status_at_boot"),
         f"{values.get('status_at_boot_rc')}: {output('status_at_boot')}"),
        (f"{tool} quorvend stop: 0, nothing left running",
         values.get("stop_rc") == "0" and not after_stop,
         f"{values.get('stop_rc')}: {output('stop')}; left: {' '.join(after_stop) or 'nothing'}"),
        (f"{tool} quorvend status after the stop: not running (3)",
         values.get("status_after_stop_rc") == "3"
         and rc.stopped in output("status_after_stop"),
         f"{values.get('status_after_stop_rc')}: {output('status_after_stop')}"),
        (f"{tool} quorvend start: 0, one daemon running again",
         values.get("start_rc") == "0" and len(after_start) == 1
         and values.get("status_after_start_rc") == "0",
         f"{values.get('start_rc')}: {output('start')}; running: "
         f"{' '.join(after_start) or 'nothing'}; status {values.get('status_after_start_rc')}"),
    ]


def remove_init_script(tree: Path) -> None:
    """The sysvinit control: the package's init script taken out as an
    administrator would (the script gone, its rc links removed)."""
    (tree / "etc/init.d/quorvend").unlink()
    sysguest.chroot(tree, "update-rc.d", "quorvend", "remove")


def systemd_boots(deb: Path, boots: int) -> tuple[list, list]:
    """Images and boots under systemd: (the control's run, the runs)."""
    system = sysguest.SYSTEMD
    images = {
        "tmp-on-root": sysguest.build_image("test-tmp-on-root", [deb], system=system),
        "tmpfs-tmp": sysguest.build_image("test-tmpfs-tmp", [deb], sysguest.enable_tmpfs_tmp,
                                          system=system),
        "control": sysguest.build_image("test-control", [deb], strip_ordering, system=system),
    }
    runs = []
    for index in range(boots):
        for setting in ("tmp-on-root", "tmpfs-tmp"):
            runs.append((images[setting], f"sysboot-{setting}-{index + 1}", ""))
    return [(images["control"], "sysboot-control", "")], runs


def systemd_control(control: sysguest.Report) -> tuple[bool, str]:
    missed = [what for what, passed, _ in checks(control) if not passed]
    namespace = any("NAMESPACE" in line for line in control.blocks.get("errors", []))
    ok = control.done and namespace and "systemctl is-system-running: running" in missed \
        and "quorvend.service active, not restarted" in missed
    return ok, (f"the control (the unit without its ordering) fails the checks: "
                f"{'; '.join(missed) or 'none'}"
                f"{'; 226/NAMESPACE in the journal' if namespace else ''}")


def systemd_summary(report: sysguest.Report) -> str:
    return (f"quorvend started at {report.values.get('started ' + UNIT, '-')} s, "
            f"crng ready at {report.ready_s} s, multi-user.target at "
            f"{report.values.get('active multi-user.target', '-')} s")


def sysvinit_boots(deb: Path, boots: int) -> tuple[list, list]:
    system = sysguest.SYSVINIT
    image = sysguest.build_image("test-sysvinit", [deb], system=system)
    control = sysguest.build_image("test-sysvinit-control", [deb], remove_init_script,
                                   system=system)
    runs = [(image, f"sysvinit-{index + 1}", "") for index in range(boots)]
    return [(control, "sysvinit-control", "")], runs


def sysvinit_control(control: sysguest.Report, rc: Rc = SYSV_RC) -> tuple[bool, str]:
    missed = [what for what, passed, _ in sysvinit_checks(control, rc) if not passed]
    ok = control.done and rc.registered in missed and STARTED_AT_BOOT in missed \
        and not any(what.startswith("a first boot") for what in missed)
    return ok, (f"the control (the init script removed) fails the checks: "
                f"{'; '.join(missed) or 'none'}")


def install_openrc_script(tree: Path) -> None:
    """OpenRC's own script in place of the package's LSB one, in the
    sysinit runlevel (where update-rc.d put the package's)."""
    shutil.copy2(sysguest.SOURCE_DIR / "openrc/quorvend", tree / "etc/init.d/quorvend")
    (tree / "etc/init.d/quorvend").chmod(0o755)
    sysguest.chroot(tree, "rc-update", "-u")


def remove_openrc_script(tree: Path) -> None:
    install_openrc_script(tree)
    sysguest.chroot(tree, "rc-update", "del", "quorvend", "sysinit")
    (tree / "etc/init.d/quorvend").unlink()


def openrc_boots(deb: Path, boots: int) -> tuple[list, list]:
    system = sysguest.OPENRC
    image = sysguest.build_image("test-openrc", [deb], install_openrc_script, system=system)
    control = sysguest.build_image("test-openrc-control", [deb], remove_openrc_script,
                                   system=system)
    runs = [(image, f"openrc-{index + 1}", "") for index in range(boots)]
    return [(control, "openrc-control", "")], runs


def sysvinit_summary(report: sysguest.Report) -> str:
    return (f"quorvend started at {report.values.get('started_s', '-')} s, "
            f"crng ready at {report.ready_s} s")


# Per system: how its images and boots are made (with the number of boots
# from the command line), each boot's checks, the control's verdict and the
# line that sums a boot up.
PLANS = {
    sysguest.SYSTEMD.name: (systemd_boots, checks, systemd_control, systemd_summary),
    sysguest.SYSVINIT.name: (sysvinit_boots, sysvinit_checks, sysvinit_control,
                             sysvinit_summary),
    sysguest.OPENRC.name: (openrc_boots, lambda report: sysvinit_checks(report, OPENRC),
                           lambda report: sysvinit_control(report, OPENRC), sysvinit_summary),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=6,
                        help="systemd boots for each /tmp setting (default 6)")
    parser.add_argument("--sysvinit-boots", type=int, default=2,
                        help="boots under sysvinit (default 2)")
    parser.add_argument("--openrc-boots", type=int, default=1,
                        help="boots under OpenRC (default 1)")
    parser.add_argument("--system", action="append", choices=list(PLANS),
                        help="boot only this system (repeatable; default: all)")
    parser.add_argument("--jobs", type=int, default=9, help="guests at a time (default 9)")
    parser.add_argument("--deb", type=Path, help="the quorvend .deb (default: build it)")
    args = parser.parse_args()
    counts = {sysguest.SYSTEMD.name: args.boots, sysguest.SYSVINIT.name: args.sysvinit_boots,
              sysguest.OPENRC.name: args.openrc_boots}
    systems = args.system or list(PLANS)
    started = time.monotonic()
    # Per system: its control's run and its boots' runs.
    planned: dict[str, tuple[list, list]] = {}
    try:
        sysguest.prepare_host()
        deb = args.deb.resolve() if args.deb else sysguest.build_package()
        log(f"setup: package {deb}")
        # Each system's root file system and images are built side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(systems)) as pool:
            futures = {name: pool.submit(PLANS[name][0], deb, counts[name]) for name in systems}
            planned = {name: future.result() for name, future in futures.items()}
    except SetupError as error:
        print(f"setup failed: {error}", file=sys.stderr, flush=True)
        return 2
    log(f"setup done in {time.monotonic() - started:.0f} s")
    # The controls first, then the systems in turn: the few sysvinit boots
    # then share the first round with the systemd ones.
    runs = [run for name in systems for run in planned[name][0]]
    runs += [run for name in reversed(systems) for run in planned[name][1]]
    log(f"booting {len(runs)} guests, {args.jobs} at a time")
    reports = dict(zip((run[1] for run in runs), sysguest.boot_many(runs, args.jobs)))

    failures = 0
    good = total = 0
    for name in systems:
        _, boot_checks, control_verdict, summary = PLANS[name]
        control_runs, boot_runs = planned[name]
        for run in boot_runs:
            report = reports[run[1]]
            results = boot_checks(report)
            bad = [r for r in results if not r[1]]
            failures += bool(bad)
            total += 1
            good += not bad
            log(f"{'ok' if not bad else 'FAIL'}: {report.name} ({report.elapsed_s:.0f} s; "
                f"{summary(report)})")
            for what, passed, detail in results:
                if not passed:
                    log(f"  FAIL: {what}: {detail}")
            if bad:
                log(f"  console: {report.console_path}")
        control = reports[control_runs[0][1]]
        control_ok, message = control_verdict(control)
        log(f"{'ok' if control_ok else 'FAIL'}: {message}")
        if not control_ok:
            failures += 1
            log(f"  console: {control.console_path}")
    log(f"{good} of {total} boots passed; whole test {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
