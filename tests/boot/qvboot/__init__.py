"""Starved boots: a real Debian kernel under qemu (TCG) of one of several
architectures, with an initramfs whose init (tests/boot/init) starts one
entropy daemon, or none, and reports what the guest saw in "QVB " lines on
the serial console.

Used from the top of the source tree as a package: the boot test
(python3 -m tests.boot.boot_test), the watch command (tests.boot.watch) and
the boot benchmark (bench.boot.boot_bench).

Everything it fetches or builds lives in build-boot/ at the top of the source
tree: cache/ holds the unpacked kernel, busybox and peer packages, apt/ the
private apt state of the Debian releases other than the host's, readers/ the
reader program per architecture, images/ the initramfs images, logs/ one
console log per boot.
"""

from .arches import (ARCHES, KERNEL_SUITES, PEER_BINARY, PEER_PACKAGE, Arch, build_daemon,
                     build_reader, ensure_arch_packages, fetch_busybox, fetch_kernel, fetch_peer,
                     host_arch, is_native)
from .console import BLOCK_SLEEPS, ConsoleLine, Report, Task, exit_status, parse_line
from .host import (BOOT_DIR, CACHE_DIR, HOST_SUITE, IMAGE_DIR, LOG_DIR, SOURCE_DIR, SetupError,
                   build_with_preset, downloaded_package, ensure_architecture, ensure_host_packages, fail_setup,
                   host_architecture, is_root, log, run, unpacked_package)
from .image import build_image
from .qemu import STARVED_ARGS, VIRTIO_RNG_IDS, Guest, boot, boot_many, command_line, prepare
