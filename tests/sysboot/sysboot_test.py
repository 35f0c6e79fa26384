#!/usr/bin/env python3
"""The packaged unit under real systemd, and the init scripts under sysvinit
and OpenRC: first boots of a minimal Debian 12
(systemd 252, Debian's kernel, the root mounted read-only until
systemd-remount-fs, an empty /etc/machine-id and so a transient one, no
random seed) and of a minimal Debian 11 (systemd 247, kernel 5.10), with the
project's .deb (built here, on the host's release) installed by dpkg -i,
under qemu TCG on one vCPU with no hardware random source and the CPU and
boot loader distrusted (see harness/disk.py and harness/qemu.py).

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
at its first credited hand-off, while the control without it must leave the
kernel unready (the readiness check failing) within the guest's 120 s wait.
A boot whose every block failed a health test (credited 0, each named in the
journal: a loaded host gives its guests such stretches) is booted once more,
alone; where that one too credits nothing, the kernel staying unready while
the daemon goes on collecting is the honest outcome and is checked as such.

Beside them, first boots of Debian 12 with sysvinit-core in place of
systemd (the same package installed with dpkg -i) must show: rcS started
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
python3 -m tests.sysboot.sysboot_test [--boots N] [--bullseye-boots N]
    [--sysvinit-boots N] [--openrc-boots N] [--jobs J] [--deb PATH]
(--jobs: guests at a time, by default one and a half per processor this
process may use)
It installs what it needs with apt-get, builds the root file systems with
mmdebstrap into build-sysboot/cache/ (once), and the package with
dpkg-buildpackage unless --deb names one. Logs and reports:
build-sysboot/logs/. Exit status: 0 if every check passed, 1 if one failed,
2 if setup failed (see harness/checks.py).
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

from harness.arches import ARCHES
from harness.checks import Check, guarded, setup_failed, tally
from harness.console import ALARM_LINE
from harness.disk import (ROOTS, Root, build_disk_image, chroot, enable_tmpfs_tmp,
                          override_unit_without, package, prepare_host)
from harness.host import SOURCE_DIR, SetupError, log, usable_cpus
from harness.qemu import boot_disk, boot_many, machine_jobs
from harness.report_disk import DiskReport

UNIT = "quorvend.service"
# The ordering lines the control takes out of the installed unit.
ORDERING = re.compile(r"^After=.*(systemd-tmpfiles-setup|systemd-random-seed|"
                      r"systemd-machine-id-commit).*\n", re.MULTILINE)


# Guests at a time per processor. A disk guest keeps its processor busy for
# most of its boot (about a minute of it under TCG), and waits only at the
# end: a little over one a processor keeps them all busy. (On two processors
# nine at a time took as long, one of them past qemu's hard limit.)
BOOTS_PER_CORE = 1.5

SEED_MASK = "systemd.mask=systemd-random-seed.service"
UNIT_MASK = f"systemd.mask={UNIT}"
# What systemd may say of a line of the unit as it loads it: that it ignores
# a directive it does not know (one newer than its version).
IGNORED_DIRECTIVE = re.compile(r":\d+: Unknown key name '\w+' in section '\w+', ignoring\.$")
# The control for that check: a value newer than systemd 247 for a directive
# it knows (ProtectHostname=private came long after it).
PROTECT_HOSTNAME = re.compile(r"^ProtectHostname=yes$", re.MULTILINE)
# The CPU's random instructions, which the guests' qemu64 lacks.
CPU_RANDOM = ARCHES["x86_64"].cpu_random_flags


def unit_file_complaints(report: DiskReport) -> list[str]:
    """What systemd said of the unit file beyond ignoring directives that
    are newer than it."""
    return [line for line in report.blocks.get("unit file", [])
            if not IGNORED_DIRECTIVE.search(line)]


def ignored_directives(report: DiskReport) -> list[str]:
    return re.findall(r"Unknown key name '(\w+)'", "\n".join(report.blocks.get("unit file", [])))


def pairs_text(pairs: dict[str, str]) -> str:
    return " ".join(f"{k}={v}" for k, v in pairs.items())


def starved_text(report: DiskReport, flags: set[str]) -> str:
    return (f"hwrng {report.values.get('hwrng')}, rdrand/rdseed: "
            f"{' '.join(sorted(flags & CPU_RANDOM)) or 'neither'}")


@guarded
def checks(report: DiskReport, root: Root) -> list[Check]:
    """One boot under systemd."""
    unit = report.unit(UNIT)
    process = report.process(UNIT)
    console = report.log_path.read_text(errors="replace")
    failed = [line for line in report.blocks.get("failed", []) if "quorvend" in line]
    errors = [line for line in report.blocks.get("errors", []) if "quorvend" in line]
    exposure = report.exposure
    latency = report.fields("latency", UNIT)
    flags = set(report.values.get("cpu_flags", "").split())
    complaints = unit_file_complaints(report)
    return [Check(what, passed, detail, report.name) for what, passed, detail in [
        (f"{root.describe}",
         report.values.get("systemd", "").startswith(root.systemd)
         and report.values.get("kernel", "").startswith(root.kernel),
         f"{report.values.get('systemd', '-')}, kernel {report.values.get('kernel', '-')}"),
        ("a first boot, without RDRAND/RDSEED or a hardware random source",
         "Installed transient /etc/machine-id file." in console
         and not flags & CPU_RANDOM and report.values.get("hwrng") == "none",
         starved_text(report, flags)),
        ("systemctl is-system-running: running", report.values.get("state") == "running",
         report.values.get("state", "-")),
        ("quorvend.service active, not restarted",
         unit.get("ActiveState") == "active" and unit.get("NRestarts") == "0",
         pairs_text(unit)),
        ("the kernel is ready", report.ready_s is not None,
         f"crng init done at {report.ready_s} s"),
        ("the daemon sits in its wait after readiness",
         process.get("state") == "S" and process.get("switches_before") is not None
         and process.get("switches_before") == process.get("switches_after"),
         pairs_text(process) or "no main process"),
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
         pairs_text(latency) or "no main process"),
    ]]


def zeroed_blocks(report: DiskReport) -> list[str]:
    """The health test named by each of the daemon's journal lines for a
    block credited 0, in order."""
    return [line.partition(ALARM_LINE)[2].partition(";")[0]
            for line in report.blocks.get(f"journal {UNIT}", []) if ALARM_LINE in line]


# The checks of the seed-masked boot that need a block credited more than 0.
NEEDS_CREDIT = {"the kernel is ready", "the daemon sits in its wait after readiness"}


def masked_checks(report: DiskReport, common: list[Check], retried: str) -> list[Check]:
    """The seed-masked boot: the daemon makes the kernel ready, at its first
    credited hand-off; or, where no block was credited, the kernel stays
    unready while the daemon goes on collecting and the journal names the
    failed test of each block, which is what an honest daemon does."""
    start = report.seconds(f"started {UNIT}")
    zeroed = zeroed_blocks(report)
    named = (f"blocks credited 0 (their health lines in the journal): {len(zeroed)} "
             f"({', '.join(dict.fromkeys(zeroed))})" if zeroed else "no block credited 0")
    if report.ready_s is not None:
        return common + [Check(
            "with nothing else blocking, the daemon made the kernel ready, at its first "
            "credited hand-off",
            start is not None and report.ready_s > start,
            f"{retried}started at {start} s, ready at {report.ready_s} s; {named}", report.name)]
    process = report.process(UNIT)
    collecting = (process.get("switches_before") is not None
                  and process.get("switches_before") != process.get("switches_after"))
    honest = bool(zeroed) and collecting
    kept = [check for check in common if check.name not in NEEDS_CREDIT]
    return kept + [Check(
        "no block credited within the wait: the kernel stays unready, the daemon goes "
        "on collecting and the journal names each block's failed health test",
        honest, f"{retried}started at {start} s, never ready; {named}; "
        f"{'still collecting' if collecting else 'not collecting'} ({pairs_text(process)})",
        report.name)]


def newer_value(tree: Path) -> None:
    """The control of the unit-file check: a value systemd 247 cannot parse."""
    override_unit_without(tree, UNIT, PROTECT_HOSTNAME, "ProtectHostname=private")


def strip_ordering(tree: Path) -> None:
    """The control: the installed unit without its ordering after the early
    set-up."""
    override_unit_without(tree, UNIT, ORDERING)


def describe(report: DiskReport) -> str:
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


def failing(results: list[Check]) -> set[str]:
    return {check.name for check in results if not check.passed}


def control_check(what: str, report: DiskReport, results: list[Check], required: set[str],
                  allowed: set[str] | None = None, extra: tuple[str, bool] = ("", True)) -> Check:
    """A control passes when the checks it exists for fail and the extra
    condition holds; where `allowed` is given, no check outside the required
    and allowed ones may fail (else the boot went wrong in some other way)."""
    missed = failing(results)
    ok = (report.done and required <= missed and extra[1]
          and (allowed is None or missed <= required | allowed))
    return Check(what, ok, f"fails: {'; '.join(sorted(missed)) or 'nothing'}{extra[0]}",
                 report.name)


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


@guarded
def sysvinit_checks(report: DiskReport, rc: Rc = SYSV_RC) -> list[Check]:
    """One boot under sysvinit's init."""
    values = report.values
    flags = set(values.get("cpu_flags", "").split())
    links = [link for link in values.get(rc.registered_key, "").split()
             if link.endswith("quorvend")]
    at_boot = values.get("processes_at_boot", "").split()
    process = report.pairs("daemon")
    after_stop = values.get("processes_after_stop", "").split()
    after_start = values.get("processes_after_start", "").split()
    tool = values.get("tool", "service")
    output = report.output
    return [Check(what, passed, detail, report.name) for what, passed, detail in [
        ("a first boot under sysvinit, without RDRAND/RDSEED or a hardware random source",
         values.get("pid1") == "init" and values.get("systemd_runs") == "no"
         and not flags & CPU_RANDOM and values.get("hwrng") == "none",
         f"PID 1 {values.get('pid1')}, systemd runs: {values.get('systemd_runs')}, "
         + starved_text(report, flags)),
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
         pairs_text(process) or "no process"),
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
    ]]


def remove_init_script(tree: Path) -> None:
    """The sysvinit control: the package's init script taken out as an
    administrator would (the script gone, its rc links removed)."""
    (tree / "etc/init.d/quorvend").unlink()
    chroot(tree, "update-rc.d", "quorvend", "remove")


def install_openrc_script(tree: Path) -> None:
    """OpenRC's own script in place of the package's LSB one, in the
    sysinit runlevel (where update-rc.d put the package's)."""
    shutil.copy2(SOURCE_DIR / "openrc/quorvend", tree / "etc/init.d/quorvend")
    (tree / "etc/init.d/quorvend").chmod(0o755)
    chroot(tree, "rc-update", "-u")


def remove_openrc_script(tree: Path) -> None:
    install_openrc_script(tree)
    chroot(tree, "rc-update", "del", "quorvend", "sysinit")
    (tree / "etc/init.d/quorvend").unlink()


@dataclass(frozen=True)
class SysvPlan:
    """A system that sysvinit's init runs: its boots' name, how its image
    and its control's image are made, and what its runlevels show."""
    name: str
    customize: object
    control_customize: object
    rc: Rc


# The systems that sysvinit's init runs, by root file system.
SYSV_PLANS = {
    "bookworm-sysvinit": SysvPlan("sysvinit", None, remove_init_script, SYSV_RC),
    "bookworm-openrc": SysvPlan("openrc", install_openrc_script, remove_openrc_script, OPENRC),
}


def sysv_runs(root_name: str, deb: Path, boots: int) -> tuple[dict, list[dict]]:
    """The control's run and the boots' runs of one sysvinit-style system."""
    plan, root = SYSV_PLANS[root_name], ROOTS[root_name]
    image = build_disk_image(f"test-{plan.name}", [deb], plan.customize, root=root)
    control = build_disk_image(f"test-{plan.name}-control", [deb], plan.control_customize,
                               root=root)
    return (dict(image=control, name=f"{plan.name}-control"),
            [dict(image=image, name=f"{plan.name}-{index + 1}") for index in range(boots)])


def sysv_checks(root_name: str, control_run: dict, boot_runs: list[dict],
                reports: dict[str, DiskReport]) -> list[Check]:
    """One sysvinit-style system's boots and its control, whose checks of the
    script's registration and of the daemon at boot must fail (and nothing
    show that it was no first boot)."""
    rc = SYSV_PLANS[root_name].rc
    results = []
    for run in boot_runs:
        report = reports[run["name"]]
        results += sysvinit_checks(report, rc)
        log(f"sysboot: {report.name}: {report.elapsed_s:.0f} s; quorvend started at "
            f"{report.values.get('started_s', '-')} s, crng ready at {report.ready_s} s")
    control = reports[control_run["name"]]
    missed = failing(sysvinit_checks(control, rc))
    ok = control.done and rc.registered in missed and STARTED_AT_BOOT in missed \
        and not any(what.startswith("a first boot") for what in missed)
    results.append(Check("the control (the init script removed) fails the checks", ok,
                         f"fails: {'; '.join(sorted(missed)) or 'none'}", control.name))
    return results


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=6,
                        help="Debian 12 boots for each /tmp setting (default 6)")
    parser.add_argument("--bullseye-boots", type=int, default=3,
                        help="Debian 11 boots with the daemon and the seed unit (default 3)")
    parser.add_argument("--sysvinit-boots", type=int, default=2,
                        help="Debian 12 boots under sysvinit (default 2)")
    parser.add_argument("--openrc-boots", type=int, default=1,
                        help="Debian 12 boots under OpenRC (default 1)")
    parser.add_argument("--jobs", type=int, default=0,
                        help=f"guests at a time (default: {BOOTS_PER_CORE} per processor, "
                             f"{machine_jobs(1000, BOOTS_PER_CORE)} here)")
    parser.add_argument("--deb", type=Path, help="the quorvend .deb (default: build it)")
    args = parser.parse_args()
    started = time.monotonic()
    bookworm, bullseye = ROOTS["bookworm"], ROOTS["bullseye"]
    try:
        prepare_host()
        deb = args.deb.resolve() if args.deb else package()
        log(f"setup: package {deb}")
        # The images (and the root file systems they are made from, where
        # not yet cached) are built side by side, as many at a time as there
        # are processors to use.
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=usable_cpus())
        counts = {"bookworm-sysvinit": args.sysvinit_boots, "bookworm-openrc": args.openrc_boots}
        futures = {name: pool.submit(sysv_runs, name, deb, counts[name]) for name in SYSV_PLANS}
        image_futures = {
            "tmp-on-root": pool.submit(build_disk_image, "test-tmp-on-root", [deb]),
            "tmpfs-tmp": pool.submit(build_disk_image, "test-tmpfs-tmp", [deb], enable_tmpfs_tmp),
            "control": pool.submit(build_disk_image, "test-control", [deb], strip_ordering),
            "bullseye": pool.submit(build_disk_image, "test-bullseye", [deb], root=bullseye),
            "bullseye-newer-value": pool.submit(build_disk_image, "test-bullseye-newer-value",
                                                [deb], newer_value, root=bullseye),
        }
        images = {name: future.result() for name, future in image_futures.items()}
        sysv_planned = {name: future.result() for name, future in futures.items()}
        pool.shutdown()
    except SetupError as error:
        setup_failed(error)
    log(f"setup done in {time.monotonic() - started:.0f} s")
    # The control that leaves the kernel unready runs longest (the guest's
    # full wait): it goes first.
    controls = [dict(image=images["bullseye"], name="sysboot-bullseye-seed-masked-control",
                     extra_args=f"{SEED_MASK} {UNIT_MASK}"),
                dict(image=images["control"], name="sysboot-control"),
                dict(image=images["bullseye"], name="sysboot-bullseye-control",
                     extra_args=UNIT_MASK),
                dict(image=images["bullseye-newer-value"],
                     name="sysboot-bullseye-newer-value-control")]
    runs = [dict(image=images["bullseye"], name="sysboot-bullseye-seed-masked",
                 extra_args=SEED_MASK)]
    for index in range(args.bullseye_boots):
        runs.append(dict(image=images["bullseye"], name=f"sysboot-bullseye-{index + 1}"))
    for index in range(args.boots):
        for setting in ("tmp-on-root", "tmpfs-tmp"):
            runs.append(dict(image=images[setting], name=f"sysboot-{setting}-{index + 1}"))
    sysv = [run for control, boots in sysv_planned.values() for run in [control, *boots]]
    # The sysvinit-style guests after the long control, before the rest.
    everything = controls[:1] + sysv + controls[1:] + runs
    jobs = args.jobs or machine_jobs(len(everything), BOOTS_PER_CORE)
    log(f"booting {len(everything)} guests, {jobs} at a time")
    by_name = dict(zip((run["name"] for run in everything),
                       boot_many(boot_disk, everything, jobs)))
    root_of = {run["name"]: run["image"].root for run in controls + runs}
    unready_control, control, bullseye_control, newer_value_control = \
        [by_name[run["name"]] for run in controls]
    boots = [by_name[run["name"]] for run in runs]

    # The seed-masked boot is the one whose readiness is the daemon's alone.
    # Where every block it handed off failed a health test (kept bits that
    # run long or lean one way, which a loaded host gives its guests in
    # stretches), the kernel staying unready is the daemon being honest, not
    # a fault of the unit: that boot is booted once more, alone, after the
    # rest. Should that one also credit nothing, the checks that need a
    # credited block say so and hold, as long as the daemon is still
    # collecting and the journal names a failed test for its blocks.
    masked_run = runs[0]
    masked = by_name[masked_run["name"]]
    retried = ""
    if masked.ready_s is None and zeroed_blocks(masked):
        log(f"sysboot: {masked.name}: every block credited 0 "
            f"({len(zeroed_blocks(masked))} health lines): booted once more, alone")
        retried = (f"the first boot credited nothing ({len(zeroed_blocks(masked))} blocks "
                   f"credited 0, {', '.join(dict.fromkeys(zeroed_blocks(masked)))}); "
                   f"booted once more: ")
        masked = boot_many(boot_disk, [masked_run], 1)[0]
        by_name[masked.name] = masked
        boots[0] = masked

    results = []
    for report in boots:
        boot_results = checks(report, root_of[report.name])
        if report is masked:
            boot_results = masked_checks(report, boot_results, retried)
        results += boot_results
        log(f"sysboot: {report.name}: {describe(report)}")

    namespace = any("NAMESPACE" in line for line in control.blocks.get("errors", []))
    no_daemon = {"the daemon sits in its wait after readiness",
                 "systemd-analyze security: exposure <= 1.0",
                 "the unit gives the daemon /dev/cpu_dma_latency for writing, and its device "
                 "policy refuses what it does not list"}
    results += [
        control_check("the control (the unit without its ordering) fails the checks",
                      control, checks(control, bookworm),
                      {"systemctl is-system-running: running",
                       "quorvend.service active, not restarted"},
                      extra=("; 226/NAMESPACE in the journal" if namespace else "", namespace)),
        control_check("the control of Debian 11 (the unit masked) fails the unit's check and "
                      "shows the kernel's urandom warnings",
                      bullseye_control, checks(bullseye_control, bullseye),
                      {"quorvend.service active, not restarted"}, no_daemon,
                      (f"; {describe(bullseye_control)}", bullseye_control.urandom_warnings > 0)),
        control_check("the control of Debian 11 with the seed unit masked and no daemon leaves "
                      "the kernel unready",
                      unready_control, checks(unready_control, bullseye),
                      {"the kernel is ready"},
                      no_daemon | {"quorvend.service active, not restarted"},
                      (f"; {describe(unready_control)}", unready_control.urandom_warnings > 0)),
        control_check("the control of Debian 11 with a value newer than systemd 247 in the unit "
                      "fails the unit-file check alone",
                      newer_value_control, checks(newer_value_control, bullseye),
                      {"systemd read every line of the unit, or ignored directives newer than "
                       "it"}, set(),
                      (f"; {'; '.join(unit_file_complaints(newer_value_control))}", True)),
    ]
    for name, (control_run, boot_runs) in sysv_planned.items():
        results += sysv_checks(name, control_run, boot_runs, by_name)
    good = sum(1 for r in boots
               if all(c.passed for c in (masked_checks(r, checks(r, root_of[r.name]), retried)
                                         if r is masked else checks(r, root_of[r.name]))))
    log(f"sysboot: {good} of {len(boots)} boots passed the common checks")
    return tally("sysboot", results, [by_name[run["name"]].log_path for run in everything],
                 started)


if __name__ == "__main__":
    sys.exit(main())
