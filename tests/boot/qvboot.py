"""Starved boots: a real Debian kernel under qemu (TCG) with an initramfs whose
init (tests/boot/init) starts one entropy daemon, or none, and reports what
the guest saw in "QVB " lines on the serial console.

Used by the boot test (tests/boot/boot_test.py), the watch command
(tests/boot/watch.py) and the boot benchmark (bench/boot/boot_bench.py).

Everything it fetches or builds lives in build-boot/ at the top of the source
tree: cache/ holds the unpacked kernel and peer packages, images/ the
initramfs images, logs/ one console log per boot.
"""

from __future__ import annotations

import gzip
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BOOT_DIR = SOURCE_DIR / "build-boot"
CACHE_DIR = BOOT_DIR / "cache"
IMAGE_DIR = BOOT_DIR / "images"
LOG_DIR = BOOT_DIR / "logs"
INIT_SCRIPT = Path(__file__).resolve().parent / "init"

HOST_PACKAGES = ["qemu-system-x86", "busybox-static", "cpio"]
KERNEL_METAPACKAGE = "linux-image-amd64"
PEER_PACKAGE = "jitterentropy-rngd"
PEER_BINARY = "usr/sbin/jitterentropy-rngd"

# Nothing may credit the pool but the daemon: the CPU's RDRAND/RDSEED and a
# seed passed by the boot loader (qemu passes one) are both distrusted.
STARVED_CMDLINE = ("console=ttyS0 panic=-1 "
                   "random.trust_cpu=off random.trust_bootloader=off")

# How long the kernel may take under TCG to get from qemu's start to /init,
# and to power off once the init is done.
BOOT_ALLOWANCE_S = 120
POWEROFF_ALLOWANCE_S = 60

# PCI ids of virtio's entropy device (legacy and modern).
VIRTIO_RNG_IDS = {"0x1af4:0x1005", "0x1af4:0x1044"}


class SetupError(Exception):
    """The host cannot provide what the boots need; the message says what."""


def log(message: str) -> None:
    print(message, flush=True)


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, text=True, capture_output=True, **kwargs)


# ---------------------------------------------------------------- host setup

_apt_updated = False


def _apt_update() -> None:
    global _apt_updated
    if _apt_updated:
        return
    _apt_updated = True
    log("setup: apt-get update")
    result = run(["apt-get", "update", "-q"])
    if result.returncode != 0:
        raise SetupError("apt-get update failed:\n" + result.stderr.strip())


def _is_root() -> bool:
    return os.geteuid() == 0


def ensure_host_packages(packages: list[str] = HOST_PACKAGES) -> None:
    """Installs with apt-get whichever of the packages is missing."""
    missing = []
    for package in packages:
        status = run(["dpkg-query", "-W", "-f=${Status}", package])
        if status.returncode != 0 or "install ok installed" not in status.stdout:
            missing.append(package)
    if not missing:
        return
    if not _is_root():
        raise SetupError("missing host packages: " + " ".join(missing) +
                         "; install them as root with: apt-get install " +
                         " ".join(missing))
    command = ["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log("setup: " + " ".join(command))
    result = run(command, env=env)
    if result.returncode != 0:
        _apt_update()
        result = run(command, env=env)
    if result.returncode != 0:
        raise SetupError("apt-get install failed:\n" + result.stderr.strip())


def _apt_cache(args: list[str]) -> str:
    result = run(["apt-cache", *args])
    if result.returncode != 0 or not result.stdout.strip():
        _apt_update()
        result = run(["apt-cache", *args])
    if result.returncode != 0 or not result.stdout.strip():
        raise SetupError(f"apt-cache {' '.join(args)} found nothing:\n" +
                         result.stderr.strip())
    return result.stdout


def _candidate_version(package: str) -> str:
    match = re.search(r"^Version: (\S+)", _apt_cache(["show", "--no-all-versions", package]),
                      re.MULTILINE)
    if not match:
        raise SetupError(f"apt-cache show {package} names no version")
    return match.group(1)


def _unpacked_package(package: str) -> Path:
    """The package's files, fetched with apt-get download and unpacked with
    dpkg-deb -x into the cache (never installed); reused while the archive's
    version stays the same."""
    version = _candidate_version(package)
    target = CACHE_DIR / f"{package}_{version.replace(':', '%')}"
    if (target / ".unpacked").exists():
        return target
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=CACHE_DIR) as scratch:
        log(f"setup: apt-get download {package}={version}")
        command = ["apt-get", "download", f"{package}={version}"]
        result = run(command, cwd=scratch)
        if result.returncode != 0:
            _apt_update()
            result = run(command, cwd=scratch)
        debs = list(Path(scratch).glob("*.deb"))
        if result.returncode != 0 or len(debs) != 1:
            raise SetupError(f"apt-get download {package} failed:\n" + result.stderr.strip())
        unpacked = Path(scratch) / "root"
        result = run(["dpkg-deb", "-x", str(debs[0]), str(unpacked)])
        if result.returncode != 0:
            raise SetupError(f"dpkg-deb -x {debs[0].name} failed:\n" + result.stderr.strip())
        (unpacked / ".unpacked").write_text(debs[0].name + "\n")
        if target.exists():
            shutil.rmtree(target)
        unpacked.rename(target)
    return target


def fetch_kernel() -> Path:
    """The kernel image of the package that linux-image-amd64 depends on."""
    depends = _apt_cache(["depends", KERNEL_METAPACKAGE])
    match = re.search(r"Depends: (linux-image-\S+)", depends)
    if not match:
        raise SetupError(f"{KERNEL_METAPACKAGE} depends on no kernel package:\n{depends}")
    root = _unpacked_package(match.group(1))
    kernels = sorted((root / "boot").glob("vmlinuz-*"))
    if len(kernels) != 1:
        raise SetupError(f"expected one boot/vmlinuz-* in {root}, found {len(kernels)}")
    return kernels[0]


def fetch_peer() -> Path:
    """The unpacked jitterentropy-rngd package (never installed)."""
    root = _unpacked_package(PEER_PACKAGE)
    if not (root / PEER_BINARY).is_file():
        raise SetupError(f"{PEER_PACKAGE} has no {PEER_BINARY}")
    return root


def build_static_daemon() -> Path:
    """The statically linked daemon, built with the project's static preset."""
    BOOT_DIR.mkdir(parents=True, exist_ok=True)
    build_log = BOOT_DIR / "static-build.log"
    with build_log.open("w") as out:
        for command in (["cmake", "--preset", "static"],
                        ["cmake", "--build", "--preset", "static"]):
            out.write("$ " + " ".join(command) + "\n")
            out.flush()
            result = subprocess.run(command, cwd=SOURCE_DIR, stdout=out,
                                    stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise SetupError(f"{' '.join(command)} failed; see {build_log}")
    daemon = SOURCE_DIR / "build-static" / "quorvend"
    if not daemon.is_file():
        raise SetupError(f"the static build made no {daemon}")
    return daemon


# ------------------------------------------------------------------- images

def _needed_files(binary: Path) -> list[Path]:
    """The dynamic loader and the shared libraries a binary needs, as host
    paths (the image gets them at the same paths)."""
    result = run(["readelf", "-d", "-l", "-W", str(binary)])
    if result.returncode != 0:
        raise SetupError(f"readelf {binary} failed:\n{result.stderr}")
    files = []
    interpreter = re.search(r"program interpreter: (\S+?)\]", result.stdout)
    if interpreter:
        files.append(Path(interpreter.group(1)))
    for library in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", result.stdout):
        for folder in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64"):
            if Path(folder, library).exists():
                files.append(Path(folder, library))
                break
        else:
            raise SetupError(f"{binary.name} needs {library}, which the host lacks")
    return files


def build_image(daemon: Path, name: str, peer_root: Path | None = None) -> Path:
    """A gzip-compressed newc initramfs: busybox, the init, the static daemon
    and, for the benchmark, the peer with the libraries it needs."""
    busybox = Path("/bin/busybox")
    if not busybox.is_file():
        raise SetupError("/bin/busybox is missing (package busybox-static)")
    applets = run([str(busybox), "--list"]).stdout.split()
    IMAGE_DIR.mkdir(parents=True, exist_ok=True)
    image = IMAGE_DIR / f"{name}.cpio.gz"
    with tempfile.TemporaryDirectory(dir=IMAGE_DIR) as staging_name:
        staging = Path(staging_name)
        for folder in ("bin", "sbin", "dev", "proc", "sys", "tmp"):
            (staging / folder).mkdir()
        shutil.copy2(busybox, staging / "bin" / "busybox")
        for applet in applets:
            if applet != "busybox":
                (staging / "bin" / applet).symlink_to("busybox")
        shutil.copy2(INIT_SCRIPT, staging / "init")
        (staging / "init").chmod(0o755)
        shutil.copy2(daemon, staging / "sbin" / "quorvend")
        if _is_root():
            os.mknod(staging / "dev" / "console", 0o600 | 0o020000, os.makedev(5, 1))
        if peer_root is not None:
            binary = peer_root / PEER_BINARY
            target = staging / PEER_BINARY
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(binary, target)
            for needed in _needed_files(binary):
                target = staging / needed.relative_to("/")
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(needed.resolve(), target)
        names = sorted(str(p.relative_to(staging)) for p in staging.rglob("*"))
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"],
                                 cwd=staging, input=("\n".join(names) + "\n").encode(),
                                 capture_output=True)
        if archive.returncode != 0:
            raise SetupError("cpio failed:\n" + archive.stderr.decode(errors="replace"))
        image.write_bytes(gzip.compress(archive.stdout, 9))
    return image


def prepare(with_peer: bool = False) -> tuple[Path, Path, Path | None]:
    """Host packages, kernel, static daemon, image: (kernel, image, peer)."""
    ensure_host_packages()
    kernel = fetch_kernel()
    peer = fetch_peer() if with_peer else None
    daemon = build_static_daemon()
    image = build_image(daemon, "starved-peer" if with_peer else "starved", peer)
    log(f"setup: kernel {kernel.relative_to(SOURCE_DIR)}, image {image.relative_to(SOURCE_DIR)}")
    return kernel, image, peer


# -------------------------------------------------------------------- boots

@dataclass
class Task:
    state: str
    ppid: int
    hwm_kb: int
    voluntary: int
    nonvoluntary: int
    run_ns: int
    wchan: str


@dataclass
class Report:
    """What one boot showed, parsed from its console."""
    name: str
    log_path: Path
    mode: str
    bound: int
    idle: int
    limit_s: float
    lines: list[str] = field(default_factory=list)
    started_init: bool = False
    done: bool = False
    killed: bool = False
    waiting_for: str = ""
    elapsed_s: float = 0.0
    kernel_release: str = ""
    cpu_flags: set[str] = field(default_factory=set)
    pci: list[str] = field(default_factory=list)
    hwrng: str = ""
    pre_ready: int | None = None
    foreground_peak_kb: int = 0
    foreground_running: bool = False
    ready: bool | None = None
    pid: int | None = None
    foreground: dict[str, float] = field(default_factory=dict)
    snaps: dict[str, list[Task] | None] = field(default_factory=dict)
    klog: list[tuple[float, str]] = field(default_factory=list)
    console_klog: list[tuple[float, str]] = field(default_factory=list)

    def klog_time(self, text: str) -> float | None:
        """Kernel time of the first log line that holds the text: from the
        init's dump of the log, or, for a boot cut short, from the console."""
        for stamp, message in self.klog or self.console_klog:
            if text in message:
                return stamp
        return None

    @property
    def start_s(self) -> float | None:
        """Kernel time at which the init started the daemon (or nothing)."""
        return self.klog_time("qvboot: starting")

    @property
    def ready_s(self) -> float | None:
        """Kernel time of the random generator's readiness."""
        return self.klog_time("random: crng init done")

    @property
    def start_to_ready_s(self) -> float | None:
        if self.start_s is None or self.ready_s is None:
            return None
        return self.ready_s - self.start_s

    def block_s(self, when: str) -> float | None:
        """One block of quorvend timed in this guest, "before" or "after"
        the daemon's run."""
        begin = None
        for stamp, message in self.klog:
            if message.startswith(f"qvboot: block timing {when} starts"):
                begin = stamp
            elif begin is not None and "RNDADDENTROPY" in message:
                return stamp - begin
        return None

    @property
    def mean_block_s(self) -> float | None:
        times = [t for t in (self.block_s("before"), self.block_s("after")) if t is not None]
        return sum(times) / len(times) if times else None

    def total(self, label: str, attribute: str) -> int | None:
        tasks = self.snaps.get(label)
        if not tasks:
            return None
        return sum(getattr(task, attribute) for task in tasks)

    def window(self, attribute: str) -> int | None:
        """Growth of a per-thread counter over the idle window."""
        begin, end = self.total("idle_start", attribute), self.total("idle_end", attribute)
        if begin is None or end is None:
            return None
        return end - begin

    @property
    def cpu_until_ready_s(self) -> float | None:
        """The foreground's CPU (until it detached) plus the detached
        process's CPU when the kernel had become ready."""
        background = self.total("ready", "run_ns")
        if background is None or "user" not in self.foreground:
            return None
        return self.foreground["user"] + self.foreground["sys"] + background / 1e9

    @property
    def peak_resident_kb(self) -> int | None:
        """The largest VmHWM seen of any process of the daemon, in its
        foreground or after it."""
        seen = [task.hwm_kb for tasks in self.snaps.values() if tasks for task in tasks]
        seen += [self.foreground_peak_kb] if self.foreground_peak_kb else []
        return max(seen) if seen else None

    def describe_failure(self) -> str:
        """Where a boot that did not finish stopped, and where its log is."""
        if self.killed:
            how = f"qemu killed at the hard limit of {self.limit_s:.0f} s"
        elif not self.done:
            how = f"qemu exited after {self.elapsed_s:.0f} s before the init was done"
        else:
            return f"console log: {self.log_path}"
        return f"{how} while waiting for {self.waiting_for}; console log: {self.log_path}"


_TASK_FIELDS = {
    "state": re.compile(r"State: (\S)"),
    "ppid": re.compile(r"PPid: (\d+)"),
    "hwm_kb": re.compile(r"VmHWM: (\d+) kB"),
    "voluntary": re.compile(r"\bvoluntary_ctxt_switches: (\d+)"),
    "nonvoluntary": re.compile(r"nonvoluntary_ctxt_switches: (\d+)"),
    "run_ns": re.compile(r"schedstat=(\d+)"),
    "wchan": re.compile(r"wchan=(\S*)"),
}


_KERNEL_LINE = re.compile(r"\s*\[\s*(\d+\.\d+)\]\s?(.*)")


def _parse_task(text: str) -> Task:
    values = {}
    for key, pattern in _TASK_FIELDS.items():
        match = pattern.search(text)
        raw = match.group(1) if match else ""
        values[key] = raw if key in ("state", "wchan") else int(raw or -1)
    return Task(**values)


def _take(report: Report, line: str) -> None:
    """Records one console line of the guest; QVB lines are the init's."""
    report.lines.append(line)
    if not line.startswith("QVB "):
        kernel_line = _KERNEL_LINE.match(line)
        if kernel_line:
            report.console_klog.append((float(kernel_line.group(1)), kernel_line.group(2)))
        return
    body = line[4:]
    word, _, rest = body.partition(" ")
    if word == "init":
        report.started_init = True
        report.waiting_for = "the init to start the daemon"
    elif word == "kernel":
        report.kernel_release = rest
    elif word == "cpu":
        report.cpu_flags = set(rest.split(":", 1)[-1].split())
    elif word == "pci":
        report.pci = rest.split()
    elif word == "hwrng":
        report.hwrng = rest.strip()
    elif word == "pre_ready":
        report.pre_ready = int(rest)
        report.waiting_for = (f"the daemon's foreground to return, then 'random: crng init "
                              f"done' in the guest's kernel log, each at most {report.bound} s")
    elif word == "foreground":
        for key, value in re.findall(r"(\w+)=(\S+)", rest):
            report.foreground[key] = float(value)
    elif word == "foreground_running":
        report.foreground_running = True
    elif word == "foreground_peak_kb":
        report.foreground_peak_kb = int(rest)
    elif word == "daemon":
        match = re.search(r"pid=(\d+)", rest)
        report.pid = int(match.group(1)) if match else None
    elif word == "ready":
        report.ready = rest.strip() == "1"
        report.waiting_for = f"the end of the {report.idle} s window after readiness"
    elif word == "snap":
        label, _, data = rest.partition(" ")
        if data.strip() == "gone":
            report.snaps[label] = None
        else:
            report.snaps.setdefault(label, []).append(_parse_task(data))
        if label == "idle_end":
            report.waiting_for = ("the end of the init (and, if asked for, one block of "
                                  "quorvend with /dev/null as its device)")
    elif word == "klog":
        match = _KERNEL_LINE.match(rest)
        if match:
            report.klog.append((float(match.group(1)), match.group(2)))
    elif word == "done":
        report.done = True
        report.waiting_for = "the guest to power off"


def boot(kernel: Path, image: Path, name: str, mode: str, bound: int = 120,
         idle: int = 20, block: bool = False, on_line=None) -> Report:
    """Boots the image once and returns what the guest reported. qemu is
    killed at a hard limit; the whole console goes to build-boot/logs/."""
    LOG_DIR.mkdir(parents=True, exist_ok=True)
    log_path = LOG_DIR / (name.replace(" ", "-") + ".log")
    limit = BOOT_ALLOWANCE_S + bound + 1 + idle + (2 * bound if block else 0) + POWEROFF_ALLOWANCE_S
    report = Report(name=name, log_path=log_path, mode=mode, bound=bound, idle=idle,
                    limit_s=limit, waiting_for="the kernel to boot and start /init")
    cmdline = (f"{STARVED_CMDLINE} qvmode={mode} qvbound={bound} qvidle={idle} "
               f"qvblock={1 if block else 0}")
    command = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", "qemu64", "-smp", "1",
               "-m", "512", "-nodefaults", "-no-user-config", "-nic", "none",
               "-display", "none", "-serial", "stdio", "-no-reboot",
               "-kernel", str(kernel), "-initrd", str(image), "-append", cmdline]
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
                line = lines.get(timeout=min(remaining, 1.0))
            except queue.Empty:
                continue
            if line is None:
                break
            line = line.replace("\r", "")
            console.write(line + "\n")
            console.flush()
            _take(report, line)
            if on_line:
                on_line(line)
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


def boot_many(kernel: Path, image: Path, runs: list[dict], jobs: int) -> list[Report]:
    """Runs several boots, at most `jobs` at a time, in the order given."""
    reports: list[Report | None] = [None] * len(runs)
    pending = list(enumerate(runs))
    lock = threading.Lock()

    def worker() -> None:
        while True:
            with lock:
                if not pending:
                    return
                index, run_args = pending.pop(0)
            reports[index] = boot(kernel, image, **run_args)

    threads = [threading.Thread(target=worker) for _ in range(max(1, jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return reports  # type: ignore[return-value]


def fail_setup(error: SetupError) -> None:
    print(f"setup failed: {error}", file=sys.stderr, flush=True)
    sys.exit(2)
