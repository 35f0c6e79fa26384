#!/usr/bin/env python3
"""What the packaged unit costs a systemd boot, and what it brings: the first
boots of tests/sysboot (Debian 12, systemd 252, qemu TCG, one vCPU, no
hardware random source, CPU and boot loader distrusted), in one batch, with
one image that has both quorvend's package and Debian's jitterentropy-rngd
installed by dpkg -i. The kernel command line masks the daemons a variant
does not run, and masks systemd-random-seed.service or not:

- none: no entropy daemon;
- quorvend: the packaged unit;
- quorvend-early: the packaged unit without its ordering after
  systemd-random-seed.service (an override in /etc), to show what that
  ordering is for;
- jitterentropy-rngd: Debian's package.

Per variant it prints, as median (min to max) over the boots: the kernel
time of "random: crng init done", when the daemon's unit started, the
daemon's CPU (its control group's, the sandbox set-up by systemd included,
read after readiness; the daemon then sleeps, which the report's quiet
window shows) and its resident size (Rss of smaps_rollup), and when multi-user.target was
reached, also counted from local-fs.target in the same boot; and the
ratios of these medians to those of "none" with the same seed setting.
Every boot counts for the units' state: one failed start of a daemon's unit
anywhere is reported as a failure of the unit (exit status 1). Figures are printed, not judged: TCG's
pace and a shared machine make them noisy; compare figures of one run only.

Run as root, from the top of the source tree:
python3 -m bench.sysboot.sysboot_bench [--boots 3] [--jobs 8] [--deb PATH]
"""

from __future__ import annotations

import argparse
import re
import statistics
import sys
import time
from pathlib import Path

from tests.sysboot import sysguest

DAEMON_UNITS = {"quorvend": "quorvend.service", "quorvend-early": "quorvend.service",
                "jitterentropy-rngd": sysguest.PEER_UNIT, "none": None}
SEED_MASK = "systemd.mask=systemd-random-seed.service"
SEED_ORDERING = re.compile(r"^After=systemd-random-seed\.service\n", re.MULTILINE)


def without_seed_ordering(tree: Path) -> None:
    sysguest.override_unit_without(tree, "quorvend.service", SEED_ORDERING)


def masks(variant: str) -> str:
    others = {"quorvend.service", sysguest.PEER_UNIT} - {DAEMON_UNITS[variant]}
    return " ".join(f"systemd.mask={unit}" for unit in sorted(others))


def spread(values: list[float | None], digits: int = 1) -> str:
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def median(values: list[float | None]) -> float | None:
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--boots", type=int, default=3, help="boots per variant (default 3)")
    parser.add_argument("--jobs", type=int, default=8, help="guests at a time (default 8)")
    parser.add_argument("--deb", type=Path, help="the quorvend .deb (default: build it)")
    args = parser.parse_args()
    try:
        sysguest.prepare_host()
        deb = args.deb.resolve() if args.deb else sysguest.build_package()
        peer = sysguest.downloaded_package(sysguest.PEER_PACKAGE)
        image = sysguest.build_image("bench", [deb, peer])
        early = sysguest.build_image("bench-early", [deb, peer], without_seed_ordering)
    except sysguest.SetupError as error:
        print(f"setup failed: {error}", file=sys.stderr, flush=True)
        return 2
    variants = ["none", "quorvend", "quorvend-early", "jitterentropy-rngd"]
    runs, keys = [], []
    for index in range(args.boots):
        for seed in ("seed unit active", "seed unit masked"):
            for variant in variants:
                cmdline = masks(variant) + (f" {SEED_MASK}" if seed.endswith("masked") else "")
                runs.append((early if variant == "quorvend-early" else image,
                             f"bench-sys-{variant}-{seed.split()[-1]}-{index + 1}", cmdline))
                keys.append((seed, variant))
    started = time.monotonic()
    sysguest.log(f"booting {len(runs)} guests, {args.jobs} at a time")
    reports = sysguest.boot_many(runs, args.jobs)
    sysguest.log(f"batch took {time.monotonic() - started:.0f} s; load average now "
                 f"{open('/proc/loadavg').read().split()[0]} on this shared machine")

    failures = []
    print(f"\n{'variant':<36} {'crng ready s':>17} {'unit start s':>17} {'daemon CPU s':>17} "
          f"{'Rss kB':>14} {'multi-user s':>17} {'ready':>6} {'m-u':>6} "
          f"{'m-u after fs s':>17} {'ratio':>6}")
    for seed in ("seed unit active", "seed unit masked"):
        base_ready = base_mu = base_after_fs = None
        for variant in variants:
            group = [r for r, k in zip(reports, keys) if k == (seed, variant)]
            unit = DAEMON_UNITS[variant]
            for report in group:
                state = report.unit(unit)["ActiveState"] if unit and report.done else "-"
                if not report.done or (unit and state != "active") or report.values.get("state") != "running":
                    failures.append(f"{report.name}: system {report.values.get('state', 'no report')}, "
                                    f"unit {state}; {report.console_path}")
            ready = [r.ready_s for r in group]
            mu = [r.seconds("active multi-user.target") for r in group]
            if variant == "none":
                base_ready, base_mu = median(ready), median(mu)
            cpu = hwm = start = "-"
            if unit:
                start = spread([r.seconds(f"started {unit}") for r in group])
                cpu = spread([int(r.cpu(unit)["cpu_ns_before_window"]) / 1e9
                              if r.cpu(unit).get("cpu_ns_before_window", "").isdigit() else None
                              for r in group], 2)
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
            print(f"{seed + ': ' + variant:<36} {spread(ready):>17} "
                  f"{start:>17} {cpu:>17} {hwm:>14} {spread(mu):>17} "
                  f"{ratio_ready:>6} {ratio_mu:>6} {spread(after_fs):>17} {ratio_after_fs:>6}")
    print("\nready, m-u, ratio: median of the variant over the median of 'none' with the same "
          "seed setting;\nm-u after fs: multi-user.target after local-fs.target in the same boot, "
          "which leaves out\nthe kernel's and fsck's share, whose pace the host's load sets")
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
