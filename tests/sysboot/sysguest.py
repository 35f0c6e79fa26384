"""First boots of a minimal Debian under real systemd, with the project's
Debian package installed, under qemu (TCG, one vCPU, a CPU without
RDRAND/RDSEED, no virtio-rng, the CPU and the boot loader distrusted as seed
sources).

The root file systems are data (ROOTS): a Debian suite and the packages on
top of its minbase, Debian 12 (systemd 252, kernel 6.1) by default, Debian
11 (systemd 247, kernel 5.10) beside it. Each comes from mmdebstrap, from
the mirror that the host's apt sources name but through a sources list of
the suite's own (the host's sources and apt state stay untouched), and is
cached; every image is made from a copy of one in
which the packages are installed with dpkg -i in a chroot, as a user would,
so that their maintainer scripts enable their units. Every boot runs on a
fresh copy-on-write overlay, so each is a first boot: an empty
/etc/machine-id, no random seed, the root mounted read-only by the kernel
until systemd-remount-fs makes it writable. A unit in the image
(qvcheck.service running tests/sysboot/guest-check) waits for the boot to
finish, writes its report to a second disk and powers off; where sysvinit's
init runs (Debian 12 with sysvinit, and with OpenRC), an inittab entry after
runlevel 2 runs tests/sysboot/guest-check-sysvinit.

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

HOST_PACKAGES = ["mmdebstrap", "debian-archive-keyring", "qemu-system-x86", "qemu-utils",
                 "e2fsprogs", "dpkg-dev", "debhelper", "cmake", "pkg-config", "systemd"]


@dataclass(frozen=True)
class Root:
    """A root file system to boot: a Debian suite's minbase with these
    packages on top."""
    name: str
    suite: str
    packages: tuple[str, ...]
    describe: str
    # What the boot test expects the guest to report: the start of systemd's
    # version line and of the kernel's release.
    systemd: str
    kernel: str
    # The init, which decides how the guest's report runs: "systemd" (a
    # unit) or "sysvinit" (an inittab entry after runlevel 2).
    init: str = "systemd"


# A minimal Debian that boots with systemd from a virtio disk: the kernel
# package brings the initramfs that loads virtio and ext4; dbus is there as
# on any Debian system that runs services. Nothing credits entropy.
SYSTEMD_PACKAGES = ("systemd-sysv", "udev", "dbus", "linux-image-amd64",
                    "initramfs-tools", "zstd", "e2fsprogs")
ROOTS = {root.name: root for root in [
    Root("bookworm", "bookworm", SYSTEMD_PACKAGES, "Debian 12, systemd 252, kernel 6.1",
         "systemd 252 ", "6.1."),
    Root("bullseye", "bullseye", SYSTEMD_PACKAGES, "Debian 11, systemd 247, kernel 5.10",
         "systemd 247 ", "5.10."),
    # sysvinit-core in place of systemd-sysv: sysvinit's rcS and rc 2 in
    # insserv's order (the initramfs mounts devtmpfs on /dev).
    Root("bookworm-sysvinit", "bookworm",
         ("sysvinit-core", "udev", "linux-image-amd64", "initramfs-tools", "zstd", "e2fsprogs"),
         "Debian 12, sysvinit, kernel 6.1", "", "6.1.", "sysvinit"),
    # And OpenRC in place of sysv-rc: OpenRC's rcS and rc run the runlevels
    # (sysinit for rcS) from the same inittab.
    Root("bookworm-openrc", "bookworm",
         ("openrc", "sysvinit-core", "udev", "linux-image-amd64", "initramfs-tools", "zstd",
          "e2fsprogs"), "Debian 12, OpenRC under sysvinit, kernel 6.1", "", "6.1.", "sysvinit"),
]}
DEFAULT_ROOT = ROOTS["bookworm"]
FALLBACK_MIRROR = "http://deb.debian.org/debian"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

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

def host_mirror() -> str:
    """The Debian mirror that the host's apt sources name for the host's own
    release (not its security archive)."""
    texts = [path.read_text(errors="replace") for path in
             [Path("/etc/apt/sources.list"), *sorted(Path("/etc/apt/sources.list.d").glob("*"))]
             if path.is_file() and path.suffix in (".list", ".sources")]
    for text in texts:
        # One-line style: deb [options] URI suite components.
        for match in re.finditer(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+)\s+(\S+)", text, re.MULTILINE):
            if "security" not in match.group(2) and "debian" in match.group(1):
                return match.group(1).rstrip("/")
        # deb822 style: a stanza with URIs: and Suites:.
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.MULTILINE)
            suites = re.search(r"^Suites:\s*(.+)$", stanza, re.MULTILINE)
            if uris and suites and "security" not in suites.group(1) \
                    and "debian" in uris.group(1):
                return uris.group(1).rstrip("/")
    return FALLBACK_MIRROR


def sources_for(root: Root) -> str:
    """The root's own sources list: the suite alone from the host's mirror,
    checked against Debian's archive keyring."""
    return (f"Types: deb\nURIs: {host_mirror()}\nSuites: {root.suite}\n"
            f"Components: main\nSigned-By: {KEYRING}\n")


def _rootfs_key(root: Root, sources: str) -> str:
    recipe = " ".join([root.suite, sources, *root.packages])
    return hashlib.sha256(recipe.encode()).hexdigest()[:12]


def rootfs(root: Root = DEFAULT_ROOT) -> Path:
    """The cached mmdebstrap tree (built once, about 90 s and 670 MB)."""
    sources = sources_for(root)
    target = CACHE_DIR / f"rootfs-{root.name}-{_rootfs_key(root, sources)}"
    if (target / ".built").exists():
        return target
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(dir=CACHE_DIR, prefix="rootfs-"))
    tree = scratch / "root"
    sources_file = scratch / f"{root.suite}.sources"
    sources_file.write_text(sources)
    command = ["mmdebstrap", "--variant=minbase", "--mode=root", f"--keyring={KEYRING}",
               "--include=" + ",".join(root.packages), root.suite, str(tree), str(sources_file)]
    log("setup: " + " ".join(command) + " with\n" + sources.rstrip())
    started = time.monotonic()
    result = run(command)
    if result.returncode != 0:
        shutil.rmtree(scratch, ignore_errors=True)
        raise SetupError("mmdebstrap failed:\n" + result.stderr[-3000:])
    (tree / ".built").write_text(" ".join(command) + "\n" + sources)
    if target.exists():
        shutil.rmtree(target)
    tree.rename(target)
    shutil.rmtree(scratch)
    log(f"setup: {root.name} root file system built in {time.monotonic() - started:.0f} s")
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
    root: Root
    disk: Path
    kernel: Path
    initrd: Path


def chroot(tree: Path, *command: str) -> None:
    result = run(["chroot", str(tree), *command],
                 env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if result.returncode != 0:
        raise SetupError(f"chroot {' '.join(command)} failed:\n{result.stdout}{result.stderr}")


def _install_report(tree: Path, root: Root) -> None:
    """The guest's report script, run once the boot is done."""
    (tree / "usr/local/lib/qvcheck").mkdir(parents=True, exist_ok=True)
    shutil.copy2(HERE / "guest-report.sh", tree / "usr/local/lib/qvcheck/guest-report.sh")
    if root.init == "systemd":
        shutil.copy2(HERE / "guest-check", tree / "usr/local/sbin/guest-check")
        shutil.copy2(HERE / "qvcheck.service", tree / "etc/systemd/system/qvcheck.service")
        chroot(tree, "systemctl", "enable", "qvcheck.service")
    elif root.init == "sysvinit":
        shutil.copy2(HERE / "guest-check-sysvinit", tree / "usr/local/sbin/guest-check")
        # init runs the runlevel's entries in order and waits for rc 2.
        with (tree / "etc/inittab").open("a") as inittab:
            inittab.write("qv:2:once:/usr/local/sbin/guest-check </dev/console "
                          ">/dev/console 2>&1\n")
    else:
        raise SetupError(f"{root.name}: no report for the init {root.init!r}")


def build_image(name: str, debs: list[Path], customize=None,
                root: Root = DEFAULT_ROOT) -> Image:
    """A raw ext4 image of the root file system with the packages installed
    by dpkg -i and the report set up; customize(tree) may change the tree
    before it is packed."""
    base = rootfs(root)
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
        _install_report(tree, root)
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
    return Image(name, root, disk, kept_kernel, kept_initrd)


def override_unit_without(tree: Path, unit: str, lines: re.Pattern, replacement: str = "") -> None:
    """Overrides the installed unit in /etc with a copy that lacks the lines
    matching the pattern, or has the replacement in their place (drop-ins can
    add ordering, not take it away)."""
    text = (tree / "lib/systemd/system" / unit).read_text()
    stripped, count = lines.subn(replacement, text)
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
    def urandom_warnings(self) -> int:
        """Warnings the kernel printed of /dev/urandom reads before it was
        ready ("random: COMM: uninitialized urandom read (N bytes read)"),
        which only 5.10 and older give."""
        return sum(1 for line in self.blocks.get("random", [])
                   if "uninitialized urandom read" in line)

    @property
    def urandom_warnings_held_back(self) -> int:
        """Those of the warnings that the kernel's rate limiter held back:
        the counts of its "urandom_read...: N callbacks suppressed" lines and
        of "N urandom warning(s) missed due to ratelimiting"."""
        held = 0
        for line in self.blocks.get("random", []):
            match = (re.search(r"urandom\w*: (\d+) callbacks suppressed", line)
                     or re.search(r"random: (\d+) urandom warning\(s\) missed", line))
            if match:
                held += int(match.group(1))
        return held

    @property
    def urandom_readers(self) -> list[str]:
        """The programs named in the printed warnings, in order."""
        return re.findall(r"random: (\S+): uninitialized urandom read",
                          "\n".join(self.blocks.get("random", [])))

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
