"""Booting a guest: the qemu command line of its architecture, the kernel
command line with the init's parameters, a hard limit on qemu's time, the
console read line by line into a Report and kept in build-boot/logs/."""

from __future__ import annotations

import concurrent.futures
import queue
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from .arches import Arch, build_daemon, build_reader, ensure_arch_packages, fetch_busybox, \
    fetch_kernel, fetch_peer
from .console import Report, parse_line
from .host import HOST_SUITE, LOG_DIR, SOURCE_DIR, log
from .image import build_image

# Nothing may credit the pool but the daemon: the CPU's random instructions
# and a seed passed by the boot loader (qemu passes one) are both distrusted.
STARVED_ARGS = ("panic=-1", "random.trust_cpu=off", "random.trust_bootloader=off")

# How long the guest may take to power off once the init is done.
POWEROFF_ALLOWANCE_S = 60

# PCI ids of virtio's entropy device (legacy and modern).
VIRTIO_RNG_IDS = {"0x1af4:0x1005", "0x1af4:0x1044"}


@dataclass(frozen=True)
class Guest:
    """A kernel and an image of one architecture; kernel_args are added to
    every boot's command line (a variant of a guest is another Guest).
    suite is the Debian release the kernel comes from."""
    arch: Arch
    kernel: Path
    image: Path
    kernel_args: tuple[str, ...] = ()
    suite: str = HOST_SUITE


def prepare(arch: Arch, with_peer: bool = False, kernel_args: tuple[str, ...] = (),
            suite: str = HOST_SUITE) -> Guest:
    """Host packages, the kernel of the Debian release, busybox, static
    daemon, reader program and image of the architecture."""
    ensure_arch_packages(arch)
    kernel = fetch_kernel(arch, suite)
    busybox = fetch_busybox(arch)
    peer = fetch_peer(arch) if with_peer else None
    daemon = build_daemon(arch)
    image = build_image(arch, busybox, daemon,
                        f"starved-{arch.name}" + ("-peer" if with_peer else ""), peer,
                        build_reader(arch))
    log(f"setup: {arch.name}: kernel {kernel.relative_to(SOURCE_DIR)}, "
        f"image {image.relative_to(SOURCE_DIR)}")
    return Guest(arch, kernel, image, kernel_args, suite)


def command_line(guest: Guest, mode: str, bound: int, idle: int, block: bool,
                 requests: bool, readers: tuple[str, ...] = (), read_at: str = "init") -> str:
    return " ".join((f"console={guest.arch.console}", *STARVED_ARGS, *guest.kernel_args,
                     f"qvmode={mode}", f"qvbound={bound}", f"qvidle={idle}",
                     f"qvblock={int(block)}", f"qvrequests={int(requests)}",
                     *((f"qvreaders={','.join(readers)}", f"qvreadat={read_at}")
                       if readers else ())))


def boot(guest: Guest, name: str, mode: str, bound: int = 120, idle: int = 20,
         block: bool = False, requests: bool = False, readers: tuple[str, ...] = (),
         read_at: str = "init", on_line=None) -> Report:
    """Boots the guest once and returns what it reported. qemu is killed at
    a hard limit; the whole console goes to build-boot/logs/NAME.log.
    readers are the reader programs (urandom, getrandom) the init runs one
    after another, read_at when: "init", as it starts the daemon (or
    nothing), or "handoff", once the daemon's first hand-off has returned.
    on_line(line, report) sees every parsed console line as it comes."""
    arch = guest.arch
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    log_path = LOG_DIR / (name.replace(" ", "-") + ".log")
    # The init's waits: the bound for the daemon's foreground and again for
    # readiness, the idle window, two timed blocks, and the request checks
    # (30 s for each daemon's detach, the bound for the refused hand-off, 10 s
    # for its end, then twice its time for the root daemon), and the bound
    # for the readers to end.
    limit = (arch.boot_allowance_s + 2 * bound + 1 + idle + (2 * bound if block else 0)
             + (3 * bound + 80 if requests else 0) + (bound if readers else 0)
             + POWEROFF_ALLOWANCE_S)
    report = Report(name=name, arch=arch.name, log_path=log_path, mode=mode, bound=bound,
                    idle=idle, limit_s=limit, waiting_for="the kernel to boot and start /init")
    command = [*arch.qemu, "-accel", "tcg", "-smp", "1", "-nodefaults", "-no-user-config",
               "-nic", "none", "-display", "none", "-serial", "stdio", "-no-reboot",
               "-kernel", str(guest.kernel), "-initrd", str(guest.image),
               "-append", command_line(guest, mode, bound, idle, block, requests, readers, read_at)]
    lines: queue.Queue = queue.Queue()
    started = time.monotonic()
    with log_path.open("w", errors="replace") as console:
        console.write("$ " + " ".join(command) + "\n")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)

        def read() -> None:
            for raw in process.stdout:
                lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
            lines.put(None)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = started + limit
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                report.killed = True
                break
            try:
                text = lines.get(timeout=min(remaining, 1.0))
            except queue.Empty:
                continue
            if text is None:
                break
            text = text.replace("\r", "")
            console.write(text + "\n")
            console.flush()
            line = parse_line(text)
            report.take(line)
            if on_line:
                on_line(line, report)
            if report.done:
                deadline = min(deadline, time.monotonic() + POWEROFF_ALLOWANCE_S)
        if process.poll() is None:
            try:
                process.wait(timeout=0 if report.killed else POWEROFF_ALLOWANCE_S)
            except subprocess.TimeoutExpired:
                pass
        if process.poll() is None:
            process.kill()
            process.wait()
        reader.join(timeout=5)
        report.elapsed_s = time.monotonic() - started
        if report.killed:
            console.write(f"[harness] qemu killed at the hard limit of {limit:.0f} s "
                          f"while waiting for {report.waiting_for}\n")
    return report


def boot_many(runs: list[dict], jobs: int) -> list[Report]:
    """Runs several boots (boot()'s arguments, each with its guest), at
    most `jobs` at a time; the reports come back in the order given."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        return list(pool.map(lambda run_args: boot(**run_args), runs))
