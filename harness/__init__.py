"""The harness of the boot tests and benchmarks: real Debian kernels under
qemu (TCG), started with nothing that credits the kernel's pool but the
daemon under test. Tests (tests/boot, tests/sysboot) and benchmarks
(bench/boot, bench/sysboot) import it; it imports neither.

- host.py: the host's packages (apt-get, with a private apt for Debian
  releases other than the host's), packages fetched and unpacked (never
  installed), builds with the presets (build folders read from
  CMakePresets.json), the project's .deb;
- peer.py: the peer daemon's names;
- arches.py: the guest architectures, their kernels, busybox, daemon and
  reader builds;
- initramfs.py and disk.py: the two kinds of image (a starved initramfs
  whose init is guest/init; a Debian disk image whose report is written by
  guest/guest-check or guest/guest-check-sysvinit);
- qemu.py: the one runner (hard time limit, console log, boot_many) for
  either;
- console.py and report_disk.py: the parsers of the two channels the guests
  report on (the serial console; the report disk);
- checks.py: the check vocabulary (Check, the guard, PASS/FAIL lines, exit
  statuses, the skip);
- figures.py: the benchmarks' medians and spreads;
- check.py: the kernel check (python3 -m harness.check): its cells, which
  the boot test and the boot benchmark's matrix boot as well, what they
  say of a kernel, and the clear line for a kernel the guest cannot boot;
- watch.py: the check's quorvend cell shown as it happens, beside its
  control (python3 -m harness.watch);
- guest/: what the images carry.

Everything it fetches or builds lives in build-boot/ (starved boots: cache/
the unpacked kernel, busybox and peer packages, apt/ the private apt state,
readers/ the reader per architecture, images/, logs/RUN/ one console log
per boot, a folder RUN per run) and build-sysboot/ (disk boots: cache/ the
root file systems, images/, deb/ the package, logs/ the console log and
report per boot) at the top of the source tree; the starved boots' folder
and the static and cross builds below a work folder instead where one is
given (--work, host.WORK_VARIABLE), so that they run from a read-only
checkout.
"""
