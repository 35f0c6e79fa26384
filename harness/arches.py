"""The guest architectures: how qemu runs each, which Debian kernel and
busybox it boots and how the daemon for it is built. A guest of the host's
own architecture uses the host's busybox and the static preset; a foreign
one gets busybox-static of its architecture unpacked and a cross preset."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from .host import (HOST_SUITE, SOURCE_DIR, SetupError, boot_dir, build_with_preset,
                   depended_package, ensure_architecture, ensure_host_packages,
                   host_architecture, run, unpacked_package)
from .peer import PEER_BINARY, PEER_PACKAGE

# The Debian releases whose kernels a guest can boot, by suite: a guest's
# kernel is its architecture's kernel metapackage in one of them. Other
# releases than the host's are read through a private apt (see host.py).
KERNEL_SUITES = {"bullseye": "Debian 11", "bookworm": "Debian 12", "trixie": "Debian 13"}

# The reader program of the boots (harness/guest/reader.c), built static for
# each architecture.
READER_SOURCE = SOURCE_DIR / "harness" / "guest" / "reader.c"


@dataclass(frozen=True)
class Arch:
    name: str                  # as the commands take it (--arch)
    debian: str                # dpkg's name of the architecture
    triplet: str               # the multiarch folder of its libraries
    kernel_metapackage: str    # the Debian package that names the current kernel
    qemu: tuple[str, ...]      # the emulator and its machine; the runner adds the rest
    memory_mb: int             # the guest's memory for an initramfs boot
    qemu_package: str
    console: str               # the serial console's device on the kernel command line
    cross_preset: str | None   # builds the static daemon on a host of another architecture
    cross_compiler: str | None  # the package of that preset's compiler
    cpu_random_flags: frozenset[str]  # /proc/cpuinfo flags of a CPU random source
    # Whether only a daemon can make the kernel ready. Where timer interrupts
    # credit the pool as well (MIPS malta), a boot shows that the daemon
    # starts, detaches and waits, and whether the kernel takes its
    # hand-offs, not that its credit is what makes the kernel ready.
    starved: bool
    boot_allowance_s: int = 120  # qemu's start to /init under TCG
    # The device tree of a board for which qemu makes none, from the kernel's
    # package (usr/lib/linux-image-RELEASE/NAME).
    device_tree: str | None = None
    kernel_args: tuple[str, ...] = ()  # what the board's kernel needs to boot under qemu
    # Seconds in which the kernel's own jitter collector, run for a reader
    # of an unready kernel, seeds it; None for the boot test's default.
    self_seed_s: int | None = None


ARCHES = {
    arch.name: arch for arch in (
        Arch(name="x86_64", debian="amd64", triplet="x86_64-linux-gnu",
             kernel_metapackage="linux-image-amd64",
             # qemu64 has neither RDRAND nor RDSEED.
             qemu=("qemu-system-x86_64", "-cpu", "qemu64"), memory_mb=512,
             qemu_package="qemu-system-x86", console="ttyS0",
             cross_preset=None, cross_compiler=None,
             cpu_random_flags=frozenset({"rdrand", "rdseed"}), starved=True),
        Arch(name="arm64", debian="arm64", triplet="aarch64-linux-gnu",
             kernel_metapackage="linux-image-arm64",
             # Without dtb-randomness=off qemu puts a seed into the device
             # tree, which the kernel credits before it reads its command
             # line. The cortex-a53 has no RNDR ("rng").
             qemu=("qemu-system-aarch64", "-M", "virt,dtb-randomness=off",
                   "-cpu", "cortex-a53"), memory_mb=512,
             qemu_package="qemu-system-arm", console="ttyAMA0",
             cross_preset="cross-aarch64", cross_compiler="g++-aarch64-linux-gnu",
             cpu_random_flags=frozenset({"rng"}), starved=True, boot_allowance_s=180),
        Arch(name="mipsel", debian="mipsel", triplet="mipsel-linux-gnu",
             kernel_metapackage="linux-image-4kc-malta",
             qemu=("qemu-system-mipsel", "-M", "malta", "-cpu", "24Kf"), memory_mb=256,
             qemu_package="qemu-system-mips", console="ttyS0",
             cross_preset="cross-mipsel", cross_compiler="g++-mipsel-linux-gnu",
             cpu_random_flags=frozenset(), starved=False, boot_allowance_s=180),
        # 32-bit ARM boards: one multiplatform kernel for both. Neither CPU
        # has a random instruction to show.
        Arch(name="armhf-virt", debian="armhf", triplet="arm-linux-gnueabihf",
             kernel_metapackage="linux-image-armmp",
             # As on arm64: no device-tree seed. The cortex-a15 has the
             # architected timer.
             qemu=("qemu-system-arm", "-M", "virt,dtb-randomness=off",
                   "-cpu", "cortex-a15"), memory_mb=512,
             qemu_package="qemu-system-arm", console="ttyAMA0",
             cross_preset="cross-armhf", cross_compiler="g++-arm-linux-gnueabihf",
             cpu_random_flags=frozenset(), starved=True, boot_allowance_s=180),
        # A Cortex-A9 board without the architected timer: the kernel's
        # clock is the SP804 at 1 MHz.
        Arch(name="armhf-vexpress", debian="armhf", triplet="arm-linux-gnueabihf",
             kernel_metapackage="linux-image-armmp",
             qemu=("qemu-system-arm", "-M", "vexpress-a9"), memory_mb=512,
             qemu_package="qemu-system-arm", console="ttyAMA0",
             cross_preset="cross-armhf", cross_compiler="g++-arm-linux-gnueabihf",
             cpu_random_flags=frozenset(), starved=True, boot_allowance_s=180,
             # Reading its SP804 is slow under TCG: a reader alone saw 6.1
             # seed itself 5.2 to 11.8 s after its call.
             device_tree="vexpress-v2p-ca9.dtb", self_seed_s=30),
        # The first Raspberry Pi (ARM1176, ARMv6), on Debian's armel with
        # its rpi kernel; qemu's board has 512 MB. Unless the SoC's
        # power-domain driver is left out, the kernel prints nothing on its
        # console in three minutes.
        # Its timer interrupts credit the pool, as on MIPS malta: the kernel
        # gets ready on its own in about a minute, with the daemon's sleeps
        # before its first block. Two of six boots here hung, most likely
        # in the kernel's use of the system timer: its compare register,
        # written a few microseconds ahead of the counter, ends up behind it
        # when the host preempts qemu in between, and the next interrupt
        # comes after the counter's wrap, 71 minutes later.
        Arch(name="armel-raspi1ap", debian="armel", triplet="arm-linux-gnueabi",
             kernel_metapackage="linux-image-rpi",
             qemu=("qemu-system-arm", "-M", "raspi1ap"), memory_mb=512,
             qemu_package="qemu-system-arm", console="ttyAMA0",
             cross_preset="cross-armel", cross_compiler="g++-arm-linux-gnueabi",
             cpu_random_flags=frozenset(), starved=False, boot_allowance_s=180,
             device_tree="bcm2835-rpi-a-plus.dtb",
             kernel_args=("initcall_blacklist=bcm2835_pm_driver_init",)),
    )
}


def host_arch() -> Arch:
    debian = host_architecture()
    for arch in ARCHES.values():
        if arch.debian == debian:
            return arch
    raise SetupError(f"no guest is defined for the host's architecture {debian}")


def is_native(arch: Arch) -> bool:
    return arch.debian == host_architecture()


def _foreign(arch: Arch, package: str) -> str:
    return package if is_native(arch) else f"{package}:{arch.debian}"


def ensure_arch_packages(arch: Arch) -> None:
    """The emulator, cpio, busybox for a native guest, the cross compiler
    for a foreign one, and apt's view of the guest's architecture."""
    native = is_native(arch)
    if not native and arch.cross_compiler is None:
        raise SetupError(f"no cross build for {arch.name} on a {host_architecture()} host")
    ensure_host_packages([arch.qemu_package, "cpio"] +
                         ["busybox-static" if native else arch.cross_compiler])
    ensure_architecture(arch.debian)


def fetch_kernel(arch: Arch | None = None, suite: str = HOST_SUITE) -> Path:
    """The kernel image of the package that the architecture's kernel
    metapackage (linux-image-amd64 and so on) depends on in the Debian
    release (a key of KERNEL_SUITES)."""
    arch = arch or host_arch()
    if suite not in KERNEL_SUITES:
        raise SetupError(f"no kernel suite {suite}; known: {', '.join(KERNEL_SUITES)}")
    root = unpacked_package(depended_package(_foreign(arch, arch.kernel_metapackage), suite),
                            suite, folder="boot")
    kernels = sorted((root / "boot").glob("vmlinuz-*"))
    if len(kernels) != 1:
        raise SetupError(f"expected one boot/vmlinuz-* in {root}, found {len(kernels)}")
    return kernels[0]


def fetch_device_tree(arch: Arch, kernel: Path, suite: str = HOST_SUITE) -> Path | None:
    """The board's device tree from the package of the kernel (only its
    usr unpacked), or None for a board that qemu describes itself."""
    if arch.device_tree is None:
        return None
    release = kernel.name.removeprefix("vmlinuz-")
    root = unpacked_package(depended_package(_foreign(arch, arch.kernel_metapackage), suite),
                            suite, folder="usr")
    tree = root / "usr" / "lib" / f"linux-image-{release}" / arch.device_tree
    if not tree.is_file():
        raise SetupError(f"the kernel package has no {tree.relative_to(root)}")
    return tree


def fetch_busybox(arch: Arch) -> Path:
    """A static busybox that runs in the guest."""
    if is_native(arch):
        busybox = Path("/bin/busybox")
        if not busybox.is_file():
            raise SetupError("/bin/busybox is missing (package busybox-static)")
        return busybox
    busybox = unpacked_package(_foreign(arch, "busybox-static")) / "bin" / "busybox"
    if not busybox.is_file():
        raise SetupError(f"busybox-static:{arch.debian} has no bin/busybox")
    return busybox


def fetch_peer(arch: Arch | None = None) -> Path:
    """The unpacked peer package (never installed)."""
    root = unpacked_package(_foreign(arch or host_arch(), PEER_PACKAGE))
    if not (root / PEER_BINARY).is_file():
        raise SetupError(f"{PEER_PACKAGE} has no {PEER_BINARY}")
    return root


def build_daemon(arch: Arch) -> Path:
    """The static daemon for the guest: the static preset on a host of the
    same architecture, the architecture's cross preset on another."""
    if is_native(arch):
        return build_with_preset("static")
    if arch.cross_preset is None:
        raise SetupError(f"no cross build for {arch.name} on a {host_architecture()} host")
    return build_with_preset(arch.cross_preset)


def build_reader(arch: Arch) -> Path:
    """The boots' reader program, static, for the architecture: with the
    host's gcc, or the C compiler that comes with the cross compiler."""
    compiler = "gcc" if is_native(arch) else f"{arch.triplet}-gcc"
    output = boot_dir() / "readers" / arch.name / "reader"
    if output.is_file() and output.stat().st_mtime >= READER_SOURCE.stat().st_mtime:
        return output
    output.parent.mkdir(parents=True, exist_ok=True)
    result = run([compiler, "-static", "-O2", "-Wall", "-Wextra", "-Werror", "-o", str(output),
                  str(READER_SOURCE)])
    if result.returncode != 0:
        raise SetupError(f"{compiler} could not build {READER_SOURCE.name}:\n" +
                         (result.stderr or result.stdout).strip())
    return output


def library_folders(arch: Arch) -> list[Path]:
    """Where the host keeps shared libraries of the architecture: its own
    multiarch folders, and for a foreign one the cross compiler's C library."""
    return [Path("/lib", arch.triplet), Path("/usr/lib", arch.triplet),
            Path("/usr", arch.triplet, "lib")]
