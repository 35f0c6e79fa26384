#!/usr/bin/env python3
"""What the packaged unit costs a systemd boot, and what it brings: the first
boots of the systemd boot test (qemu TCG, one vCPU, no hardware random source, CPU
and boot loader distrusted), in one batch, of Debian 12 (systemd 252, kernel
6.1) with one image that has both quorvend's package and Debian's
jitterentropy-rngd installed by dpkg -i, and of Debian 11 (systemd 247,
kernel 5.10) with quorvend's package (Debian 12's jitterentropy-rngd needs a
newer C library than Debian 11's). The kernel command line masks the daemons
a variant does not run, and masks systemd-random-seed.service or not:

- none: no entropy daemon;
- quorvend: the packaged unit;
- quorvend-early (Debian 12): the packaged unit without its ordering after
  systemd-random-seed.service (an override in /etc), to show what that
  ordering is for;
- jitterentropy-rngd (Debian 12): Debian's package.

Per release and variant it prints, as median (min to max) over the boots:
the kernel time of "random: crng init done" (and in how many boots the
kernel was not ready when the guest reported, 120 s after the boot
finished), when the daemon's unit started, the daemon's CPU (its control
group's, the sandbox set-up by systemd included, read after readiness; the
daemon then sleeps, which the report's quiet window shows) and its resident
size (Rss of smaps_rollup), the kernel's warnings of /dev/urandom reads before readiness
(printed plus held back by its rate limiter; 5.10 only, and told only once
the kernel is ready), and when multi-user.target was reached, also counted
from local-fs.target in the same boot; and the ratios of these medians to
those of "none" with the same seed setting. Every boot counts for the
units' state: one failed start of a daemon's unit anywhere is reported as a
failure of the unit (exit status 1). Figures are printed, not judged: TCG's
pace and a shared machine make them noisy; compare figures of one run only.

Run as root, from the top of the source tree:
python3 -m bench.sysboot.sysboot_bench [--boots 3] [--jobs J] [--deb PATH]
                                       [--roots bookworm,bullseye]
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from pathlib import Path

from harness import figures
from harness.checks import setup_failed
from harness.disk import ROOTS, Image, build_disk_image, override_unit_without, package, \
    prepare_host
from harness.figures import median
from harness.host import SetupError, downloaded_package, log
from harness.peer import PEER_PACKAGE, PEER_UNIT
from harness.qemu import boot_disk, boot_many, machine_jobs
from harness.report_disk import DiskReport

DAEMON_UNITS = {"quorvend": "quorvend.service", "quorvend-early": "quorvend.service",
                PEER_PACKAGE: PEER_UNIT, "none": None}
# The variants each release boots.
VARIANTS = {"bookworm": ["none", "quorvend", "quorvend-early", PEER_PACKAGE],
            "bullseye": ["none", "quorvend"]}
SEED_MASK = "systemd.mask=systemd-random-seed.service"
SEED_ORDERING = re.compile(r"^After=systemd-random-seed\.service\n", re.MULTILINE)


def without_seed_ordering(tree: Path) -> None:
    override_unit_without(tree, "quorvend.service", SEED_ORDERING)


def masks(variant: str) -> str:
    others = {"quorvend.service", PEER_UNIT} - {DAEMON_UNITS[variant]}
    return " ".join(f"systemd.mask={unit}" for unit in sorted(others))


def spread(values: list[float | None], digits: int = 1) -> str:
    """A table cell: median (min-max)."""
    return figures.spread(values, digits, "-")


def images(roots: list[str], deb: Path) -> dict[tuple[str, str], Image]:
    """(release, variant) to the image it boots."""
    built = {}
    for name in roots:
        root = ROOTS[name]
        if name == "bookworm":
            peer = downloaded_package(PEER_PACKAGE)
            image = build_disk_image("bench", [deb, peer])
            early = build_disk_image("bench-early", [deb, peer], without_seed_ordering)
        else:
            image = early = build_disk_image(f"bench-{name}", [deb], root=root)
        for variant in VARIANTS[name]:
            built[(name, variant)] = early if variant == "quorvend-early" else image
    return built


# Guests at a time per processor: half one, so that the timings are of
# guests that each have a processor (eight at a time on 15 before).
BOOTS_PER_CORE = 0.5


def urandom_warnings(report: DiskReport) -> int | None:
    """Printed and held back; unknown while the kernel is not ready, as it
    tells the held-back count only then."""
    if report.ready_s is None:
        return None
    return report.urandom_warnings + report.urandom_warnings_held_back


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=3, help="boots per variant (default 3)")
    parser.add_argument("--jobs", type=int, default=0,
                        help=f"guests at a time (default: {BOOTS_PER_CORE} per processor, "
                             f"{machine_jobs(1000, BOOTS_PER_CORE)} here)")
    parser.add_argument("--deb", type=Path, help="the quorvend .deb (default: build it)")
    parser.add_argument("--roots", default="bookworm,bullseye",
                        help="the releases to boot (default bookworm,bullseye)")
    args = parser.parse_args()
    roots = [name for name in args.roots.split(",") if name]
    unknown = [name for name in roots if name not in VARIANTS]
    if unknown:
        parser.error(f"no such release: {', '.join(unknown)} (known: {', '.join(VARIANTS)})")
    try:
        prepare_host()
        deb = args.deb.resolve() if args.deb else package()
        image_of = images(roots, deb)
    except SetupError as error:
        setup_failed(error)
    runs, keys = [], []
    for index in range(args.boots):
        for name in roots:
            for seed in ("seed unit active", "seed unit masked"):
                for variant in VARIANTS[name]:
                    cmdline = masks(variant) + (f" {SEED_MASK}" if seed.endswith("masked") else "")
                    runs.append(dict(
                        image=image_of[(name, variant)],
                        name=f"bench-sys-{name}-{variant}-{seed.split()[-1]}-{index + 1}",
                        extra_args=cmdline))
                    keys.append((name, seed, variant))
    # The longest boots (a kernel that stays unready waits the guest's full
    # time) first, so that they overlap the rest.
    order = sorted(range(len(runs)), key=lambda i: keys[i][1:] != ("seed unit masked", "none"))
    started = time.monotonic()
    jobs = args.jobs or machine_jobs(len(runs), BOOTS_PER_CORE)
    log(f"booting {len(runs)} guests, {jobs} at a time")
    in_order = boot_many(boot_disk, [runs[i] for i in order], jobs)
    reports = [None] * len(runs)
    for position, index in enumerate(order):
        reports[index] = in_order[position]
    log(f"batch took {time.monotonic() - started:.0f} s; load average now "
        f"{open('/proc/loadavg').read().split()[0]} on this shared machine")

    failures = []
    print(f"\n{'variant':<45} {'crng ready s':>17} {'unready':>7} {'unit start s':>17} "
          f"{'daemon CPU s':>17} {'Rss kB':>14} {'urandom warn':>14} {'multi-user s':>17} "
          f"{'ready':>6} {'m-u':>6} {'m-u after fs s':>17} {'ratio':>6}")
    for name in roots:
        for seed in ("seed unit active", "seed unit masked"):
            base_ready = base_mu = base_after_fs = None
            for variant in VARIANTS[name]:
                group = [r for r, k in zip(reports, keys) if k == (name, seed, variant)]
                unit = DAEMON_UNITS[variant]
                for report in group:
                    state = report.unit(unit)["ActiveState"] if unit and report.done else "-"
                    if not report.done or (unit and state != "active") \
                            or report.values.get("state") != "running":
                        failures.append(f"{report.name}: system "
                                        f"{report.values.get('state', 'no report')}, "
                                        f"unit {state}; {report.log_path}")
                ready = [r.ready_s for r in group]
                unready = sum(1 for r in group if r.done and r.ready_s is None)
                mu = [r.seconds("active multi-user.target") for r in group]
                if variant == "none":
                    base_ready, base_mu = median(ready), median(mu)
                cpu = hwm = start = "-"
                if unit:
                    start = spread([r.seconds(f"started {unit}") for r in group])
                    cpu = spread([int(r.cpu(unit)["cpu_ns_before_window"]) / 1e9
                                  if r.cpu(unit).get("cpu_ns_before_window", "").isdigit()
                                  else None for r in group], 2)
                    hwm = spread([int(r.cpu(unit)["Rss"].rstrip("kB"))
                                  if r.cpu(unit).get("Rss") else None for r in group], 0)
                ratio_ready = (f"{median(ready) / base_ready:.2f}"
                               if base_ready and median(ready) else "-")
                ratio_mu = f"{median(mu) / base_mu:.2f}" if base_mu and median(mu) else "-"
                after_fs = [mu_s - fs_s if mu_s is not None and fs_s is not None else None
                            for mu_s, fs_s in zip(mu, (r.seconds("active local-fs.target")
                                                       for r in group))]
                if variant == "none":
                    base_after_fs = median(after_fs)
                ratio_after_fs = (f"{median(after_fs) / base_after_fs:.2f}"
                                  if base_after_fs and median(after_fs) else "-")
                warnings = spread([urandom_warnings(r) for r in group], 0)
                print(f"{name + ', ' + seed + ': ' + variant:<45} {spread(ready):>17} "
                      f"{f'{unready}/{len(group)}':>7} {start:>17} {cpu:>17} {hwm:>14} "
                      f"{warnings:>14} {spread(mu):>17} {ratio_ready:>6} {ratio_mu:>6} "
                      f"{spread(after_fs):>17} {ratio_after_fs:>6}")
    print("\nready, m-u, ratio: median of the variant over the median of 'none' with the same "
          "seed setting;\nunready: boots whose kernel was not ready when the guest reported;\n"
          "urandom warn: the kernel's warnings of /dev/urandom reads before readiness, printed "
          "plus held back\n(5.10; told only once ready);\nm-u after fs: multi-user.target after "
          "local-fs.target in the same boot, which leaves out\nthe kernel's and fsck's share, "
          "whose pace the host's load sets")
    if failures:
        print(f"\nFAILED starts ({len(failures)} of {len(reports)} boots):")
        for line in failures:
            print("  " + line)
        return 1
    print(f"\nunit state: every daemon's unit started and every system was running "
          f"in all {len(reports)} boots")
    return 0


if __name__ == "__main__":
    sys.exit(main())
