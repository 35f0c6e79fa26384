"""First boots of a minimal Debian 12 under real systemd (or, as variants,
sysvinit and OpenRC), with the project's Debian package installed, under qemu (TCG,
one vCPU, a CPU without RDRAND/RDSEED, no virtio-rng, the CPU and the boot
loader distrusted as seed sources). The systems are data (System, SYSTEMS):
a suite, the packages and the init.

The root file system comes from mmdebstrap (Debian's archive, through the
host's apt sources) and is cached; every image is made from a copy of it in
which the packages are installed with dpkg -i in a chroot, as a user would,
so that their maintainer scripts enable their units. Every boot runs on a
fresh copy-on-write overlay, so each is a first boot: an empty
/etc/machine-id, no random seed, the root mounted read-only by the kernel
until systemd-remount-fs makes it writable. A unit in the image
(qvcheck.service running tests/sysboot/guest-check) waits for the boot to
finish, writes its report to a second disk and powers off; under sysvinit an
inittab entry after runlevel 2 runs tests/sysboot/guest-check-sysvinit.

Used by the boot test (tests/sysboot/sysboot_test.py) and the benchmark
(bench/sysboot/sysboot_bench.py). Everything lives in build-sysboot/ at the
top of the source tree: cache/ the root file system and downloaded
packages, images/ the disk images, logs/ one console log and report per
boot.
"""

from __future__ import annotations

import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from tests.boot.qvboot import SetupError, downloaded_package, ensure_host_packages, log, run

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[1]
SYSBOOT_DIR = SOURCE_DIR / "build-sysboot"
CACHE_DIR = SYSBOOT_DIR / "cache"
IMAGE_DIR = SYSBOOT_DIR / "images"
LOG_DIR = SYSBOOT_DIR / "logs"

HOST_PACKAGES = ["mmdebstrap", "qemu-system-x86", "qemu-utils", "e2fsprogs",
                 "dpkg-dev", "debhelper", "cmake", "pkg-config", "systemd"]

MIRROR = "http://deb.debian.org/debian"


@dataclass(frozen=True)
class System:
    """A Debian system the harness builds and boots: its suite, the packages
    mmdebstrap adds to minbase (its init among them), and the init, which
    decides how the guest's report runs: "systemd" (a unit) or "sysvinit"
    (an inittab entry after runlevel 2)."""
    name: str
    suite: str
    packages: tuple[str, ...]
    init: str


# Debian 12 that boots from a virtio disk: the kernel package brings the
# initramfs that loads virtio and ext4 (and mounts devtmpfs on /dev). Under
# systemd, dbus is there as on any Debian system that runs services; with
# sysvinit-core in its place, sysvinit's rcS and rc 2 with insserv's order.
# Nothing credits entropy.
SYSTEMD = System("bookworm", "bookworm",
                 ("systemd-sysv", "udev", "dbus", "linux-image-amd64", "initramfs-tools",
                  "zstd", "e2fsprogs"), "systemd")
SYSVINIT = System("bookworm-sysvinit", "bookworm",
                  ("sysvinit-core", "udev", "linux-image-amd64", "initramfs-tools", "zstd",
                   "e2fsprogs"), "sysvinit")
# sysvinit's init with OpenRC in place of sysv-rc: OpenRC's rcS and rc run
# the runlevels (sysinit for rcS) from the same inittab.
OPENRC = System("bookworm-openrc", "bookworm",
                ("openrc", "sysvinit-core", "udev", "linux-image-amd64", "initramfs-tools",
                 "zstd", "e2fsprogs"), "sysvinit")
SYSTEMS = {system.name: system for system in (SYSTEMD, SYSVINIT, OPENRC)}

PEER_PACKAGE = "jitterentropy-rngd"
PEER_UNIT = "jitterentropy.service"

# As a boot loader starts Debian: the root read-only until
# systemd-remount-fs. Nothing may credit the pool: the CPU's RDRAND/RDSEED
# and the seed that qemu hands over as a boot loader are both distrusted.
# The first-boot prompts would wait on the console for an answer.
CMDLINE = ("root=/dev/vda ro console=ttyS0 panic=-1 "
           "random.trust_cpu=off random.trust_bootloader=off systemd.firstboot=off")

# Under TCG on a shared machine a boot to multi-user.target takes about a
# minute; the guest's own waits add at most 240 + 120 + 20 s.
BOOT_LIMIT_S = 600
REPORT_DISK_BYTES = 1 << 20


# ------------------------------------------------------------ root file system

def _rootfs_key(system: System) -> str:
    recipe = " ".join([system.suite, MIRROR, *system.packages])
    return hashlib.sha256(recipe.encode()).hexdigest()[:12]


def rootfs(system: System = SYSTEMD) -> Path:
    """The system's cached mmdebstrap tree (built once, about 90 s and
    670 MB)."""
    target = CACHE_DIR / f"rootfs-{system.suite}-{_rootfs_key(system)}"
    if (target / ".built").exists():
        return target
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(dir=CACHE_DIR, prefix="rootfs-"))
    tree = scratch / "root"
    command = ["mmdebstrap", "--variant=minbase", "--mode=root",
               "--include=" + ",".join(system.packages), system.suite, str(tree), MIRROR]
    log("setup: " + " ".join(command))
    started = time.monotonic()
    result = run(command)
    if result.returncode != 0:
        shutil.rmtree(scratch, ignore_errors=True)
        raise SetupError("mmdebstrap failed:\n" + result.stderr[-3000:])
    (tree / ".built").write_text(" ".join(command) + "\n")
    if target.exists():
        shutil.rmtree(target)
    tree.rename(target)
    shutil.rmtree(scratch)
    log(f"setup: root file system built in {time.monotonic() - started:.0f} s")
    return target


def kernel_and_initrd(tree: Path) -> tuple[Path, Path]:
    kernels = sorted((tree / "boot").glob("vmlinuz-*"))
    initrds = sorted((tree / "boot").glob("initrd.img-*"))
    if len(kernels) != 1 or len(initrds) != 1:
        raise SetupError(f"expected one kernel and one initramfs in {tree}/boot")
    return kernels[0], initrds[0]


# ------------------------------------------------------------------ packages

def build_package() -> Path:
    """The project's .deb, built with dpkg-buildpackage -us -uc -b from a copy
    of the source tree (it writes next to the tree it builds)."""
    out = SYSBOOT_DIR / "deb"
    if out.exists():
        shutil.rmtree(out)
    tree = out / "quorvend"
    tree.mkdir(parents=True)
    subprocess.run(f"tar -C '{SOURCE_DIR}' --exclude='./build*' --exclude=./.git -cf - . "
                   f"| tar -C '{tree}' -xf -", shell=True, check=True)
    build_log = out / "build.log"
    with build_log.open("w") as output:
        result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree,
                                stdout=output, stderr=subprocess.STDOUT)
    debs = list(out.glob("quorvend_*.deb"))
    if result.returncode != 0 or len(debs) != 1:
        raise SetupError(f"dpkg-buildpackage failed; see {build_log}")
    return debs[0]


# -------------------------------------------------------------------- images

@dataclass
class Image:
    name: str
    disk: Path
    kernel: Path
    initrd: Path


def chroot(tree: Path, *command: str) -> None:
    result = run(["chroot", str(tree), *command],
                 env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if result.returncode != 0:
        raise SetupError(f"chroot {' '.join(command)} failed:\n{result.stdout}{result.stderr}")


def _install_report(tree: Path, system: System) -> None:
    """The guest's report script, run once the boot is done."""
    shutil.copy2(HERE / "guest-report.sh", tree / "usr/local/lib/qvcheck/guest-report.sh")
    if system.init == "systemd":
        shutil.copy2(HERE / "guest-check", tree / "usr/local/sbin/guest-check")
        shutil.copy2(HERE / "qvcheck.service", tree / "etc/systemd/system/qvcheck.service")
        chroot(tree, "systemctl", "enable", "qvcheck.service")
    elif system.init == "sysvinit":
        shutil.copy2(HERE / "guest-check-sysvinit", tree / "usr/local/sbin/guest-check")
        # init runs the runlevel's entries in order and waits for rc 2.
        with (tree / "etc/inittab").open("a") as inittab:
            inittab.write("qv:2:once:/usr/local/sbin/guest-check </dev/console "
                          ">/dev/console 2>&1\n")
    else:
        raise SetupError(f"{system.name}: no report for the init {system.init!r}")


def build_image(name: str, debs: list[Path], customize=None,
                system: System = SYSTEMD) -> Image:
    """A raw ext4 image of the system's root file system with the packages
    installed by dpkg -i and the report set up; customize(tree) may change
    the tree before it is packed."""
    base = rootfs(system)
    IMAGE_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=IMAGE_DIR) as scratch:
        tree = Path(scratch) / "root"
        result = run(["cp", "-a", "--reflink=auto", str(base), str(tree)])
        if result.returncode != 0:
            raise SetupError("copying the root file system failed:\n" + result.stderr)
        (tree / ".built").unlink()
        (tree / "etc/hostname").write_text("sysboot\n")
        (tree / "etc/fstab").write_text("/dev/vda / ext4 errors=remount-ro 0 1\n")
        # Nothing the packages' scripts start may run on this host: the
        # chroot's policy refuses every start, as in any build chroot.
        policy = tree / "usr/sbin/policy-rc.d"
        policy.write_text("#!/bin/sh\nexit 101\n")
        policy.chmod(0o755)
        for deb in debs:
            shutil.copy2(deb, tree / "tmp" / deb.name)
            chroot(tree, "dpkg", "-i", f"/tmp/{deb.name}")
            (tree / "tmp" / deb.name).unlink()
        policy.unlink()
        (tree / "usr/local/lib/qvcheck").mkdir(parents=True, exist_ok=True)
        _install_report(tree, system)
        if customize:
            customize(tree)
        # A first boot as Debian's installer leaves it: an empty machine-id
        # and no stored seed (systemd's or the sysvinit scripts').
        (tree / "etc/machine-id").write_text("")
        (tree / "var/lib/systemd/random-seed").unlink(missing_ok=True)
        (tree / "var/lib/urandom/random-seed").unlink(missing_ok=True)
        kernel, initrd = kernel_and_initrd(tree)
        kept_kernel = IMAGE_DIR / f"{name}.vmlinuz"
        kept_initrd = IMAGE_DIR / f"{name}.initrd"
        shutil.copy2(kernel, kept_kernel)
        shutil.copy2(initrd, kept_initrd)
        disk = IMAGE_DIR / f"{name}.ext4"
        disk.unlink(missing_ok=True)
        result = run(["mkfs.ext4", "-q", "-F", "-L", "root", "-d", str(tree), str(disk), "1536M"])
        if result.returncode != 0:
            raise SetupError("mkfs.ext4 -d failed:\n" + result.stderr)
    return Image(name, disk, kept_kernel, kept_initrd)


def override_unit_without(tree: Path, unit: str, lines: re.Pattern) -> None:
    """Overrides the installed unit in /etc with a copy that lacks the lines
    matching the pattern (drop-ins can add ordering, not take it away)."""
    text = (tree / "lib/systemd/system" / unit).read_text()
    stripped, count = lines.subn("", text)
    if count == 0:
        raise SetupError(f"{unit} has no line like {lines.pattern!r} to take out")
    (tree / "etc/systemd/system" / unit).write_text(stripped)


def enable_tmpfs_tmp(tree: Path) -> None:
    """/tmp on a tmpfs, as Debian documents it for bookworm (and does by
    default from trixie on)."""
    shutil.copy2(tree / "usr/share/systemd/tmp.mount", tree / "etc/systemd/system/tmp.mount")
    chroot(tree, "systemctl", "enable", "tmp.mount")


# --------------------------------------------------------------------- boots

@dataclass
class Report:
    """What one boot's guest reported (empty fields if it never did)."""
    name: str
    console_path: Path
    elapsed_s: float = 0.0
    killed: bool = False
    done: bool = False
    values: dict[str, str] = field(default_factory=dict)
    blocks: dict[str, list[str]] = field(default_factory=dict)

    def fields(self, kind: str, unit: str) -> dict[str, str]:
        """The NAME=VALUE pairs of the report's "unit", "process", "cpu" or
        "latency" line for a unit."""
        return dict(re.findall(r"(\w+)=(\S*)", self.values.get(f"{kind} {unit}", "")))

    def unit(self, name: str) -> dict[str, str]:
        return self.fields("unit", name)

    def process(self, unit: str) -> dict[str, str]:
        return self.fields("process", unit)

    def cpu(self, unit: str) -> dict[str, str]:
        return self.fields("cpu", unit)

    def seconds(self, key: str) -> float | None:
        raw = self.values.get(key, "-")
        return None if raw in ("-", "") else float(raw)

    def _first_number(self, block: str, pattern: str) -> float | None:
        for line in self.blocks.get(block, []):
            match = re.search(pattern, line)
            if match:
                return float(match.group(1))
        return None

    @property
    def ready_s(self) -> float | None:
        """Kernel time of "random: crng init done"."""
        return self._first_number("random", r"^\[\s*(\d+\.\d+)\] random: crng init done")

    @property
    def exposure(self) -> float | None:
        """The overall exposure that systemd-analyze security gave the unit."""
        return self._first_number("security", r"Overall exposure level for \S+: (\d+\.\d+)")


def _parse(report: Report, text: str) -> None:
    current = None
    for line in text.splitlines():
        if current is not None:
            if line == f"end {current}":
                current = None
            else:
                report.blocks[current].append(line)
            continue
        if line.startswith("begin "):
            current = line[6:]
            report.blocks[current] = []
        elif line.startswith(("unit ", "started ", "active ", "process ", "cpu ", "latency ")):
            word, name, value = (line.split(" ", 2) + ["", ""])[:3]
            report.values[f"{word} {name}"] = value
        else:
            key, _, value = line.partition(" ")
            report.values[key] = value
    report.done = report.values.get("done") == "1"


def boot(image: Image, name: str, extra_cmdline: str = "") -> Report:
    """Boots the image once on a fresh overlay and returns the guest's report;
    qemu is killed at a hard limit."""
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    stem = name.replace(" ", "-")
    console_path = LOG_DIR / f"{stem}.log"
    report = Report(name=name, console_path=console_path)
    with tempfile.TemporaryDirectory(dir=IMAGE_DIR) as scratch:
        overlay = Path(scratch) / "overlay.qcow2"
        result = run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw",
                      "-b", str(image.disk), str(overlay)])
        if result.returncode != 0:
            raise SetupError("qemu-img create failed:\n" + result.stderr)
        report_disk = Path(scratch) / "report.raw"
        with report_disk.open("wb") as out:
            out.truncate(REPORT_DISK_BYTES)
        cmdline = f"{CMDLINE} {extra_cmdline}".strip()
        command = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", "qemu64", "-smp", "1",
                   "-m", "768", "-nodefaults", "-no-user-config", "-nic", "none",
                   "-display", "none", "-serial", "stdio", "-no-reboot",
                   "-drive", f"file={overlay},if=virtio,format=qcow2",
                   "-drive", f"file={report_disk},if=virtio,format=raw",
                   "-kernel", str(image.kernel), "-initrd", str(image.initrd),
                   "-append", cmdline]
        started = time.monotonic()
        with console_path.open("w", errors="replace") as console:
            console.write("$ " + " ".join(command) + "\n")
            console.flush()
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=console,
                                       stderr=subprocess.STDOUT)
            try:
                process.wait(timeout=BOOT_LIMIT_S)
            except subprocess.TimeoutExpired:
                report.killed = True
                process.kill()
                process.wait()
                console.write(f"\n[harness] qemu killed at the hard limit of {BOOT_LIMIT_S} s\n")
        report.elapsed_s = time.monotonic() - started
        text = report_disk.read_bytes().split(b"\0", 1)[0].decode("utf-8", "replace")
    (LOG_DIR / f"{stem}.report").write_text(text)
    _parse(report, text)
    return report


def boot_many(runs: list[tuple[Image, str, str]], jobs: int) -> list[Report]:
    """Boots (image, name, extra kernel arguments) at most `jobs` at a time;
    the reports come back in the order given."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        return list(pool.map(lambda args: boot(*args), runs))


def prepare_host() -> None:
    if os.geteuid() != 0:
        raise SetupError("building the root file system and chroot dpkg -i need root")
    ensure_host_packages(HOST_PACKAGES)
