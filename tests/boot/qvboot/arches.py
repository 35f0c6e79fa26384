"""The guest architectures: how qemu runs each, which Debian kernel and
busybox it boots and how the daemon for it is built. A guest of the host's
own architecture uses the host's busybox and the static preset; a foreign
one gets busybox-static of its architecture unpacked and a cross preset."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from .host import (BOOT_DIR, HOST_SUITE, SetupError, build_with_preset, depended_package,
                   ensure_architecture, ensure_host_packages, host_architecture, run,
                   unpacked_package)

PEER_PACKAGE = "jitterentropy-rngd"
PEER_BINARY = "usr/sbin/jitterentropy-rngd"

# The Debian releases whose kernels a guest can boot, by suite: a guest's
# kernel is its architecture's kernel metapackage in one of them. Other
# releases than the host's are read through a private apt (see host.py).
KERNEL_SUITES = {"bullseye": "Debian 11", "bookworm": "Debian 12", "trixie": "Debian 13"}

# The reader program of the boots (tests/boot/reader.c), built static for
# each architecture.
READER_SOURCE = Path(__file__).resolve().parents[1] / "reader.c"


@dataclass(frozen=True)
class Arch:
    name: str                  # as the commands take it (--arch)
    debian: str                # dpkg's name of the architecture
    triplet: str               # the multiarch folder of its libraries
    kernel_metapackage: str    # the Debian package that names the current kernel
    qemu: tuple[str, ...]      # the emulator and its machine; the harness adds the rest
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


ARCHES = {
    arch.name: arch for arch in (
        Arch(name="x86_64", debian="amd64", triplet="x86_64-linux-gnu",
             kernel_metapackage="linux-image-amd64",
             # qemu64 has neither RDRAND nor RDSEED.
             qemu=("qemu-system-x86_64", "-cpu", "qemu64", "-m", "512"),
             qemu_package="qemu-system-x86", console="ttyS0",
             cross_preset=None, cross_compiler=None,
             cpu_random_flags=frozenset({"rdrand", "rdseed"}), starved=True),
        Arch(name="arm64", debian="arm64", triplet="aarch64-linux-gnu",
             kernel_metapackage="linux-image-arm64",
             # Without dtb-randomness=off qemu puts a seed into the device
             # tree, which the kernel credits before it reads its command
             # line. The cortex-a53 has no RNDR ("rng").
             qemu=("qemu-system-aarch64", "-M", "virt,dtb-randomness=off",
                   "-cpu", "cortex-a53", "-m", "512"),
             qemu_package="qemu-system-arm", console="ttyAMA0",
             cross_preset="cross-aarch64", cross_compiler="g++-aarch64-linux-gnu",
             cpu_random_flags=frozenset({"rng"}), starved=True, boot_allowance_s=180),
        Arch(name="mipsel", debian="mipsel", triplet="mipsel-linux-gnu",
             kernel_metapackage="linux-image-4kc-malta",
             qemu=("qemu-system-mipsel", "-M", "malta", "-cpu", "24Kf", "-m", "256"),
             qemu_package="qemu-system-mips", console="ttyS0",
             cross_preset="cross-mipsel", cross_compiler="g++-mipsel-linux-gnu",
             cpu_random_flags=frozenset(), starved=False, boot_allowance_s=180),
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
    """The unpacked jitterentropy-rngd package (never installed)."""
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
    output = BOOT_DIR / "readers" / arch.name / "reader"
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
