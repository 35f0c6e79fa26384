"""The disk images of the systemd and sysvinit guests: a minimal Debian
whose root file system is data (ROOTS: a Debian suite and the packages on
top of its minbase), made by mmdebstrap from the mirror that the host's apt
sources name but through a sources list of the suite's own (the host's
sources and apt state stay untouched), and cached. Every image is made from
a copy of one in which the packages are installed with dpkg -i in a chroot,
as a user would, so that their maintainer scripts enable their units, and
the guest's report set up: a unit (qvcheck.service running
harness/guest/guest-check) under systemd, an inittab entry after runlevel 2
(guest-check-sysvinit) under sysvinit's init. Each is left as a first boot:
an empty /etc/machine-id, no random seed. Everything lives in
build-sysboot/ at the top of the source tree: cache/ the root file systems,
images/ the disk images, deb/ the project's package, logs/ one console log
and report per boot."""

from __future__ import annotations

import concurrent.futures
import hashlib
import os
import re
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from .host import (DEFAULT_KEYRING, PACKAGE_BUILD_TOOLS, SOURCE_DIR, SetupError,
                   build_package, ensure_host_packages, host_mirror, locked, log, need_root,
                   run, usable_cpus)
from .peer import PEER_UNIT

GUEST_DIR = SOURCE_DIR / "harness" / "guest"
SYSBOOT_DIR = SOURCE_DIR / "build-sysboot"
CACHE_DIR = SYSBOOT_DIR / "cache"
IMAGE_DIR = SYSBOOT_DIR / "images"

HOST_PACKAGES = ["mmdebstrap", "debian-archive-keyring", "qemu-system-x86", "qemu-utils",
                 "e2fsprogs", *PACKAGE_BUILD_TOOLS]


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


def prepare_host() -> None:
    need_root("building the root file system and chroot dpkg -i")
    ensure_host_packages(HOST_PACKAGES)


def package() -> Path:
    """The project's .deb, built into build-sysboot/deb/."""
    return build_package(SYSBOOT_DIR / "deb")


# ------------------------------------------------------------ root file system

def sources_for(root: Root) -> str:
    """The root's own sources list: the suite alone from the host's mirror,
    checked against Debian's archive keyring."""
    mirror, _ = host_mirror()
    return (f"Types: deb\nURIs: {mirror}\nSuites: {root.suite}\n"
            f"Components: main\nSigned-By: {DEFAULT_KEYRING}\n")


def _rootfs_key(root: Root, sources: str) -> str:
    recipe = " ".join([root.suite, sources, *root.packages])
    return hashlib.sha256(recipe.encode()).hexdigest()[:12]


def rootfs(root: Root = DEFAULT_ROOT) -> Path:
    """The cached mmdebstrap tree (built once, about 90 s and 670 MB; one
    build of a root at a time, should two runs want it)."""
    sources = sources_for(root)
    target = CACHE_DIR / f"rootfs-{root.name}-{_rootfs_key(root, sources)}"
    with locked(CACHE_DIR / f"rootfs-{root.name}.lock"):
        if (target / ".built").exists():
            return target
        return _build_rootfs(root, sources, target)


def _build_rootfs(root: Root, sources: str, target: Path) -> Path:
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(dir=CACHE_DIR, prefix="rootfs-"))
    tree = scratch / "root"
    sources_file = scratch / f"{root.suite}.sources"
    sources_file.write_text(sources)
    command = ["mmdebstrap", "--variant=minbase", "--mode=root", f"--keyring={DEFAULT_KEYRING}",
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
    """The guest's report script, run once the boot is done, and the name
    of the peer's unit, which it looks at beside quorvend's."""
    (tree / "usr/local/lib/qvcheck").mkdir(parents=True, exist_ok=True)
    shutil.copy2(GUEST_DIR / "guest-report.sh", tree / "usr/local/lib/qvcheck/guest-report.sh")
    (tree / "usr/local/lib/qvcheck/peer-unit").write_text(PEER_UNIT + "\n")
    if root.init == "systemd":
        shutil.copy2(GUEST_DIR / "guest-check", tree / "usr/local/sbin/guest-check")
        shutil.copy2(GUEST_DIR / "qvcheck.service", tree / "etc/systemd/system/qvcheck.service")
        chroot(tree, "systemctl", "enable", "qvcheck.service")
    elif root.init == "sysvinit":
        shutil.copy2(GUEST_DIR / "guest-check-sysvinit", tree / "usr/local/sbin/guest-check")
        # init runs the runlevel's entries in order and waits for rc 2.
        with (tree / "etc/inittab").open("a") as inittab:
            inittab.write("qv:2:once:/usr/local/sbin/guest-check </dev/console "
                          ">/dev/console 2>&1\n")
    else:
        raise SetupError(f"{root.name}: no report for the init {root.init!r}")


def build_disk_image(name: str, debs: list[Path], customize=None,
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


def main() -> int:
    """python3 -m harness.disk roots: builds every root file system of
    ROOTS into the cache, side by side (CI starts it early, beside the
    builds, since it mostly waits for the mirror)."""
    if sys.argv[1:] != ["roots"]:
        print("usage: python3 -m harness.disk roots", file=sys.stderr)
        return 2
    try:
        prepare_host()
        with concurrent.futures.ThreadPoolExecutor(
                max_workers=max(1, min(len(ROOTS), usable_cpus()))) as pool:
            for tree in pool.map(rootfs, ROOTS.values()):
                log(f"setup: {tree}")
    except SetupError as error:
        print(f"setup failed: {error}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
