"""Booting a guest under qemu (TCG, one vCPU, no network or display, its
serial console on qemu's standard output): the one runner, with a hard
limit on qemu's time and the console kept line by line in a log, for an
initramfs guest (a kernel of an architecture and the init's parameters on
its command line; its console is its report) and for a disk-image guest
(Debian on a fresh overlay; its report comes on a second disk), and
boot_many to run boots side by side."""

from __future__ import annotations

import concurrent.futures
import functools
import os
import queue
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from .arches import ARCHES, Arch, build_daemon, build_reader, ensure_arch_packages, \
    fetch_busybox, fetch_device_tree, fetch_kernel, fetch_peer
from .console import Report, parse_line
from .disk import IMAGE_DIR as DISK_IMAGE_DIR, SYSBOOT_DIR, Image
from .host import HOST_SUITE, SOURCE_DIR, SetupError, boot_dir, locked, log, run, usable_cpus
from .initramfs import build_initramfs
from .peer import PEER_BINARY
from .report_disk import DiskReport

# Nothing may credit the pool but the daemon: the CPU's random instructions
# and a seed passed by the boot loader (qemu passes one) are both distrusted.
# A panic ends the guest (and qemu, which does not reboot it).
STARVED_ARGS = ("panic=-1", "random.trust_cpu=off", "random.trust_bootloader=off")

# What every guest runs with: TCG on one vCPU, only the devices asked for,
# no network, no display, the serial console on qemu's standard output.
BASE_FLAGS = ("-accel", "tcg", "-smp", "1", "-nodefaults", "-no-user-config", "-nic", "none",
              "-display", "none", "-serial", "stdio", "-no-reboot")

# How long the guest may take to power off once it is done.
POWEROFF_ALLOWANCE_S = 60

# qemu's hard limit is there for a guest that hangs, never as a check: it is
# this many times what the guest's boot and its own waits take on a machine
# with a processor to spare for every guest. On a machine of two processors
# with every guest side by side a guest gets a fraction of one, and a guest
# on the tick clock loses the ticks it misses, so that its waits last longer
# than their seconds of host time.
HARD_LIMIT_FACTOR = 2

# The kernel's last line on a board without a way to power off.
HALTED = "reboot: System halted"

# PCI ids of virtio's entropy device (legacy and modern).
VIRTIO_RNG_IDS = {"0x1af4:0x1005", "0x1af4:0x1044"}

# The console logs of the disk-image boots (with the disk's reports).
DISK_LOG_DIR = SYSBOOT_DIR / "logs"


@functools.cache
def log_dir() -> Path:
    """The console logs of this run's starved boots: a folder of the run's
    own below build-boot/logs, named by its start and its process id, so
    that a second run leaves the first one's logs as they were."""
    return boot_dir() / "logs" / (time.strftime("%Y%m%d-%H%M%S") + f"-{os.getpid()}")


@dataclass
class Ran:
    """How qemu's run ended: killed at a limit, or with its exit status."""
    killed: bool
    elapsed_s: float
    status: int | None = None


def run_qemu(command: list[str], log_path: Path, limit_s: float,
             on_text: Callable[[str], bool] = lambda text: False,
             waiting_for: Callable[[], str] = lambda: "the guest",
             silence_s: float | None = None) -> Ran:
    """Runs qemu until it exits, or kills it at the hard limit. Every line
    of its console goes to the log and to on_text, which says whether the
    guest is done: from then on it has POWEROFF_ALLOWANCE_S to exit, and a
    board that halts instead of powering off ends the run at once. A
    console still silent after silence_s is a kernel that will never speak
    there: it is killed then."""
    lines: queue.Queue = queue.Queue()
    started = time.monotonic()
    killed = halted = False
    heard = False
    with log_path.open("w", errors="replace") as console:
        console.write("$ " + " ".join(command) + "\n")
        console.flush()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)

        def read() -> None:
            for raw in process.stdout:
                lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = started + limit_s
        if silence_s is not None:
            deadline = min(deadline, started + silence_s)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                killed = True
                break
            try:
                text = lines.get(timeout=min(remaining, 1.0))
            except queue.Empty:
                continue
            if text is None:
                break
            text = text.replace("\r", "")
            if not heard and silence_s is not None:
                heard = True
                deadline = started + limit_s
            console.write(text + "\n")
            console.flush()
            if on_text(text):
                deadline = min(deadline, time.monotonic() + POWEROFF_ALLOWANCE_S)
                # A board that qemu cannot power off (raspi1ap) halts instead:
                # its qemu would wait forever.
                if HALTED in text:
                    halted = True
                    break
        if process.poll() is None:
            try:
                process.wait(timeout=0 if killed or halted else POWEROFF_ALLOWANCE_S)
            except subprocess.TimeoutExpired:
                pass
        if process.poll() is None:
            process.kill()
            process.wait()
        reader.join(timeout=5)
        if killed and not heard and silence_s is not None:
            console.write(f"[harness] qemu killed: its console was silent for {silence_s:.0f} s\n")
        elif killed:
            console.write(f"[harness] qemu killed at the hard limit of {limit_s:.0f} s "
                          f"while waiting for {waiting_for()}\n")
    return Ran(killed, time.monotonic() - started, None if killed else process.returncode)


def boot_many(boot: Callable, runs: list[dict], jobs: int) -> list:
    """Runs several boots (boot's arguments, one dict each), at most `jobs`
    at a time; the reports come back in the order given."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        return list(pool.map(lambda run_args: boot(**run_args), runs))


def machine_jobs(boots: int, per_core: float) -> int:
    """How many of so many boots to run at once: per_core for each
    processor this process may use (host.usable_cpus), at least one."""
    return max(1, min(boots, int(per_core * usable_cpus())))


def _log_path(folder: Path, name: str, suffix: str = ".log") -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    return folder / (name.replace(" ", "-") + suffix)


# ------------------------------------------------------------ initramfs guests

@dataclass(frozen=True)
class Guest:
    """A kernel and an initramfs of one architecture; kernel_args are added
    to every boot's command line (a variant of a guest is another Guest).
    suite is the Debian release the kernel comes from ("" for a kernel
    given by its file); device_tree is the board's, for a board qemu does
    not describe; console the serial console's device, if not the
    architecture's."""
    arch: Arch
    kernel: Path
    image: Path
    kernel_args: tuple[str, ...] = ()
    suite: str = HOST_SUITE
    device_tree: Path | None = None
    console: str | None = None


def prepare(arch: Arch, with_peer: bool = False, kernel_args: tuple[str, ...] = (),
            suite: str = HOST_SUITE, daemon: Path | None = None, name: str | None = None,
            kernel: Path | None = None, device_tree: Path | None = None,
            console: str | None = None) -> Guest:
    """Host packages, the kernel of the Debian release (or the kernel file
    given, with its device tree if its board needs one), busybox, the
    static daemon (built here, unless one is given), reader program and
    initramfs of the architecture. Tests set up side by side take turns (they
    share the cache and the builds)."""
    with locked(boot_dir() / "setup.lock"):
        return _prepare(arch, with_peer, kernel_args, suite, daemon, name, kernel, device_tree,
                        console)


def _prepare(arch: Arch, with_peer: bool, kernel_args: tuple[str, ...], suite: str,
             daemon: Path | None, name: str | None, kernel: Path | None,
             device_tree: Path | None, console: str | None) -> Guest:
    ensure_arch_packages(arch)
    if kernel is None:
        kernel = fetch_kernel(arch, suite)
        device_tree = fetch_device_tree(arch, kernel, suite)
    else:
        suite = ""
    busybox = fetch_busybox(arch)
    peer = fetch_peer(arch) if with_peer else None
    image = build_initramfs(arch, busybox, daemon or build_daemon(arch),
                            name or f"starved-{arch.name}" + ("-peer" if with_peer else ""),
                            peer, build_reader(arch))
    where = kernel.relative_to(SOURCE_DIR) if kernel.is_relative_to(SOURCE_DIR) else kernel
    log(f"setup: {arch.name}: kernel {where}, image "
        f"{image.relative_to(SOURCE_DIR) if image.is_relative_to(SOURCE_DIR) else image}")
    return Guest(arch, kernel, image, kernel_args, suite, device_tree, console)


def command_line(guest: Guest, mode: str, bound: int, idle: int, block: bool,
                 requests: bool, readers: tuple[str, ...] = (), read_at: str = "init",
                 demand: int = 0, busy: bool = False) -> str:
    return " ".join((f"console={guest.console or guest.arch.console}", *STARVED_ARGS,
                     *guest.arch.kernel_args, *guest.kernel_args,
                     f"qvmode={mode}", f"qvbound={bound}", f"qvidle={idle}",
                     f"qvblock={int(block)}", f"qvrequests={int(requests)}",
                     *((f"qvpeer=/{PEER_BINARY}",) if mode == "peer" else ()),
                     *((f"qvreaders={','.join(readers)}", f"qvreadat={read_at}")
                       if readers else ()),
                     *((f"qvdemand={demand}",) if demand else ()),
                     *(("qvbusy=1",) if busy else ())))


def boot(guest: Guest, name: str, mode: str, bound: int = 120, idle: int = 20,
         block: bool = False, requests: bool = False, readers: tuple[str, ...] = (),
         read_at: str = "init", demand: int = 0, busy: bool = False, on_line=None) -> Report:
    """Boots the initramfs guest once and returns what it reported. qemu is
    killed at a hard limit, or once the kernel has said nothing on its
    serial console for the architecture's allowance to reach /init; the
    whole console goes to build-boot/logs/RUN/NAME.log (see log_dir).
    readers are the reader programs (urandom, random, getrandom) the init
    runs one after another, read_at when: "init", as it starts the daemon
    (or nothing), or "handoff", once the daemon's first credited hand-off
    has returned; demand the seconds of a consumer draining /dev/random
    from the start; busy a process that never sleeps beside the daemon.
    on_line(line, report) sees every parsed console line as it comes."""
    arch = guest.arch
    log_path = _log_path(log_dir(), name)
    # The init's waits: the bound for the daemon's foreground and again for
    # readiness, the idle window, two timed blocks, and the request checks
    # (30 s for each daemon's detach, the bound for the refused hand-off, 10 s
    # for its end, then twice its time for the root daemon), and the bound
    # for the readers to end; all of it HARD_LIMIT_FACTOR times over.
    limit = HARD_LIMIT_FACTOR * (
        arch.boot_allowance_s + 2 * bound + 1 + idle + (2 * bound if block else 0)
        + (3 * bound + 80 if requests else 0) + (bound if readers else 0)
        + demand + POWEROFF_ALLOWANCE_S)
    report = Report(name=name, arch=arch.name, log_path=log_path, mode=mode, bound=bound,
                    idle=idle, limit_s=limit, waiting_for="the kernel to boot and start /init")
    command = [*arch.qemu, "-m", str(arch.memory_mb), *BASE_FLAGS,
               "-kernel", str(guest.kernel), "-initrd", str(guest.image),
               *(("-dtb", str(guest.device_tree)) if guest.device_tree else ()),
               "-append", command_line(guest, mode, bound, idle, block, requests, readers, read_at,
                                       demand, busy)]

    def take(text: str) -> bool:
        line = parse_line(text)
        report.take(line)
        if on_line:
            on_line(line, report)
        return report.done

    ran = run_qemu(command, log_path, limit, take, lambda: report.waiting_for,
                   silence_s=arch.boot_allowance_s)
    report.killed, report.elapsed_s, report.qemu_status = ran.killed, ran.elapsed_s, ran.status
    return report


# ------------------------------------------------------------ disk-image guests

# The disk guests are x86_64 machines with the starved CPU of the initramfs
# guests and more memory, for a whole Debian.
DISK_ARCH = ARCHES["x86_64"]
DISK_MEMORY_MB = 768
# As a boot loader starts Debian: the root read-only until
# systemd-remount-fs. The first-boot prompts would wait on the console for
# an answer.
DISK_CMDLINE = ("root=/dev/vda", "ro", f"console={DISK_ARCH.console}", *STARVED_ARGS,
                "systemd.firstboot=off")
# Under TCG on a shared machine a boot to multi-user.target takes about a
# minute; the guest's own waits add at most 240 + 300 + 20 s (300 only while
# the daemon's blocks are credited 0). On two
# processors with nine guests at once an OpenRC boot took longer than 600 s.
DISK_LIMIT_S = HARD_LIMIT_FACTOR * 600
REPORT_DISK_BYTES = 1 << 20


def boot_disk(image: Image, name: str, extra_args: str = "") -> DiskReport:
    """Boots the disk image once on a fresh overlay and returns the guest's
    report; qemu is killed at a hard limit. The console and the report go to
    build-sysboot/logs/NAME.log and NAME.report."""
    log_path = _log_path(DISK_LOG_DIR, name)
    report = DiskReport(name=name, log_path=log_path)
    DISK_IMAGE_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=DISK_IMAGE_DIR) as scratch:
        overlay = Path(scratch) / "overlay.qcow2"
        result = run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw",
                      "-b", str(image.disk), str(overlay)])
        if result.returncode != 0:
            raise SetupError("qemu-img create failed:\n" + result.stderr)
        report_disk = Path(scratch) / "report.raw"
        with report_disk.open("wb") as out:
            out.truncate(REPORT_DISK_BYTES)
        command = [*DISK_ARCH.qemu, "-m", str(DISK_MEMORY_MB), *BASE_FLAGS,
                   "-drive", f"file={overlay},if=virtio,format=qcow2",
                   "-drive", f"file={report_disk},if=virtio,format=raw",
                   "-kernel", str(image.kernel), "-initrd", str(image.initrd),
                   "-append", " ".join((*DISK_CMDLINE, *extra_args.split()))]
        ran = run_qemu(command, log_path, DISK_LIMIT_S, waiting_for=lambda: "the guest's report")
        report.killed, report.elapsed_s = ran.killed, ran.elapsed_s
        text = report_disk.read_bytes().split(b"\0", 1)[0].decode("utf-8", "replace")
    _log_path(DISK_LOG_DIR, name, ".report").write_text(text)
    report.take(text)
    return report

