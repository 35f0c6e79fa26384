"""What the boots need from the host: its packages, packages of a Debian
release and architecture fetched with apt-get download and unpacked (never
installed), the project's binaries built with its presets (their folders
read from CMakePresets.json), and the project's Debian package."""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
# Where the harness writes: its downloads, builds, images and logs go into
# build-* folders at the top of the source tree, or into folders of the same
# names below a work folder named in this variable (the commands' --work
# sets it, for themselves and for the commands they start), so that the
# harness runs from a read-only checkout.
WORK_VARIABLE = "QUORVEND_WORK"
DEFAULT_KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# apt and dpkg wait for one another's runs (other builds share the machine).
LOCK_WAIT = ["-o", "DPkg::Lock::Timeout=900"]


class SetupError(Exception):
    """The host cannot provide what the boots need; the message says what."""


def work_dir() -> Path:
    """The folder that holds the build-* folders: the work folder, or the
    source tree."""
    work = os.environ.get(WORK_VARIABLE)
    return Path(work) if work else SOURCE_DIR


def use_work(folder: Path | None) -> None:
    """Makes the folder (if one is given) the work folder of this process
    and of the commands it starts."""
    if folder is None:
        return
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise SetupError(f"cannot make the work folder {folder}: {error.strerror}") from error
    os.environ[WORK_VARIABLE] = str(folder.resolve())


def boot_dir() -> Path:
    """The starved boots' downloads (cache/, apt/), builds, images and logs."""
    return work_dir() / "build-boot"


def cache_dir() -> Path:
    return boot_dir() / "cache"


def log(message: str) -> None:
    print(message, flush=True)


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, text=True, capture_output=True, **kwargs)


def cpu_quota(cpu_max: str) -> float | None:
    """The processors a cgroup v2 cpu.max file ("QUOTA PERIOD", or "max
    PERIOD" for none) allows, or None where it sets no quota."""
    fields = cpu_max.split()
    if len(fields) != 2 or fields[0] == "max":
        return None
    return int(fields[0]) / int(fields[1])


def usable_cpus(cgroup_root: Path = Path("/sys/fs/cgroup"),
                own_cgroup: Path = Path("/proc/self/cgroup")) -> int:
    """How many processors this process may keep busy: those its affinity
    mask lets it run on, or fewer where its cgroup's CPU quota (cpu.max of
    its cgroup v2 or of one above it) is smaller; at least one. The width of
    everything that runs side by side: builds, the suite, the boots (a
    machine's processor count says nothing of a taskset or a container)."""
    width = float(len(os.sched_getaffinity(0)))
    try:
        relative = next(line.split(":", 2)[2] for line in own_cgroup.read_text().splitlines()
                        if line.startswith("0::"))
    except (OSError, StopIteration):
        relative = None
    if relative is not None:
        folder = cgroup_root / relative.strip().lstrip("/")
        while True:
            try:
                quota = cpu_quota((folder / "cpu.max").read_text())
            except OSError:
                quota = None
            if quota is not None:
                width = min(width, quota)
            if folder == cgroup_root or cgroup_root not in folder.parents:
                break
            folder = folder.parent
    return max(1, int(width))


@contextlib.contextmanager
def locked(path: Path):
    """Holds an exclusive lock on the file (made if missing) while the
    block runs: two tests set up side by side build into the same folders
    one after the other."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with path.open("a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def is_root() -> bool:
    return os.geteuid() == 0


def need_root(what: str) -> None:
    if not is_root():
        raise SetupError(f"{what} needs root")


# The Debian release whose packages the host's own apt sees; packages of
# another release come from a private apt of that release (see _apt_options).
def _host_suite() -> str:
    release = Path("/etc/os-release")
    match = re.search(r"^VERSION_CODENAME=\"?(\w+)", release.read_text() if release.exists() else "",
                      re.MULTILINE)
    return match.group(1) if match else "bookworm"


HOST_SUITE = _host_suite()

_apt_updated: set[str] = set()


def host_mirror() -> tuple[str, str]:
    """The host's Debian mirror (without a trailing slash) and the keyring
    its sources are signed with, from /etc/apt/sources.list.d/*.sources or
    /etc/apt/sources.list."""
    for sources in sorted(Path("/etc/apt/sources.list.d").glob("*.sources")):
        for stanza in sources.read_text().split("\n\n"):
            fields = dict(re.findall(r"^([\w-]+):\s*(.+)$", stanza, re.MULTILINE))
            uri = fields.get("URIs", "").split()
            if uri and uri[0].rstrip("/").endswith("/debian") and HOST_SUITE in \
                    fields.get("Suites", "").split():
                return uri[0].rstrip("/"), fields.get("Signed-By", DEFAULT_KEYRING)
    listed = Path("/etc/apt/sources.list")
    if listed.exists():
        match = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)/?\s+" + HOST_SUITE + r"\s",
                          listed.read_text(), re.MULTILINE)
        if match:
            return match.group(1), DEFAULT_KEYRING
    raise SetupError(f"the host's apt sources name no Debian mirror for {HOST_SUITE}")


def _apt_options(suite: str) -> list[str]:
    """apt's options for packages of a Debian release: none for the host's
    own; for another, a private sources list (the host's mirror, that
    release's main component, signed by the host's Debian keyring), state
    and cache under build-boot/apt/SUITE/. The host's sources, state and
    cache are never touched; signatures are checked as on the host."""
    if suite == HOST_SUITE:
        return []
    root = boot_dir() / "apt" / suite
    for folder in ("lists/partial", "cache/archives/partial", "sources.list.d", "preferences.d"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    status = root / "status"
    if not status.exists():
        status.write_text("")
    mirror, keyring = host_mirror()
    sources = root / "sources.list"
    wanted = f"deb [signed-by={keyring}] {mirror} {suite} main\n"
    if not sources.exists() or sources.read_text() != wanted:
        sources.write_text(wanted)
    architectures = [host_architecture(), *run(["dpkg", "--print-foreign-architectures"]).stdout.split()]
    return ["-o", f"Dir::State={root}", "-o", f"Dir::State::Lists={root / 'lists'}",
            "-o", f"Dir::State::status={status}",
            "-o", f"Dir::Cache={root / 'cache'}",
            "-o", f"Dir::Etc::SourceList={sources}",
            "-o", f"Dir::Etc::SourceParts={root / 'sources.list.d'}",
            "-o", f"Dir::Etc::PreferencesParts={root / 'preferences.d'}",
            "-o", f"Dir::Etc::Preferences={root / 'preferences'}",
            "-o", "APT::Architectures=" + ",".join(architectures)]


def _apt_update(suite: str = HOST_SUITE) -> None:
    if suite in _apt_updated:
        return
    _apt_updated.add(suite)
    log(f"setup: apt-get update ({suite})")
    result = run(["apt-get", *LOCK_WAIT, *_apt_options(suite), "update", "-q"])
    if result.returncode != 0:
        raise SetupError(f"apt-get update ({suite}) failed:\n" + result.stderr.strip())


def host_architecture() -> str:
    """The host's Debian architecture (amd64, arm64, ...)."""
    return run(["dpkg", "--print-architecture"]).stdout.strip()


def ensure_architecture(debian_arch: str) -> None:
    """Lets apt see the packages of a foreign architecture, for apt-get
    download; nothing of it gets installed."""
    if debian_arch == host_architecture():
        return
    if debian_arch in run(["dpkg", "--print-foreign-architectures"]).stdout.split():
        return
    if not is_root():
        raise SetupError(f"apt knows no {debian_arch} packages; as root: "
                         f"dpkg --add-architecture {debian_arch} && apt-get update")
    log(f"setup: dpkg --add-architecture {debian_arch}")
    result = run(["dpkg", "--add-architecture", debian_arch])
    if result.returncode != 0:
        raise SetupError(f"dpkg --add-architecture {debian_arch} failed:\n" + result.stderr.strip())
    _apt_updated.clear()
    _apt_update()


def ensure_host_packages(packages: list[str]) -> None:
    """Installs with apt-get whichever of the packages is missing."""
    missing = []
    for package in packages:
        status = run(["dpkg-query", "-W", "-f=${Status}", package])
        if status.returncode != 0 or "install ok installed" not in status.stdout:
            missing.append(package)
    if not missing:
        return
    if not is_root():
        raise SetupError("missing host packages: " + " ".join(missing) +
                         "; install them as root with: apt-get install " +
                         " ".join(missing))
    command = ["apt-get", *LOCK_WAIT, "install", "-y", "-q", "--no-install-recommends", *missing]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    log("setup: " + " ".join(command))
    result = run(command, env=env)
    if result.returncode != 0:
        _apt_update()
        result = run(command, env=env)
    if result.returncode != 0:
        raise SetupError("apt-get install failed:\n" + result.stderr.strip())


def _apt_cache(args: list[str], suite: str = HOST_SUITE) -> str:
    command = ["apt-cache", *_apt_options(suite), *args]
    result = run(command)
    if result.returncode != 0 or not result.stdout.strip():
        _apt_update(suite)
        result = run(command)
    if result.returncode != 0 or not result.stdout.strip():
        raise SetupError(f"apt-cache {' '.join(args)} found nothing:\n" +
                         result.stderr.strip())
    return result.stdout


def _candidate_version(package: str, suite: str = HOST_SUITE) -> str:
    match = re.search(r"^Version: (\S+)",
                      _apt_cache(["show", "--no-all-versions", package], suite), re.MULTILINE)
    if not match:
        raise SetupError(f"apt-cache show {package} names no version")
    return match.group(1)


def depended_package(metapackage: str, suite: str = HOST_SUITE) -> str:
    """The package a metapackage of the Debian release depends on, such as
    the kernel package of linux-image-amd64 (with the metapackage's ':arch',
    if it has one)."""
    depends = _apt_cache(["depends", metapackage], suite)
    match = re.search(r"Depends: (\S+)", depends)
    if not match:
        raise SetupError(f"{metapackage} depends on nothing:\n{depends}")
    return match.group(1)


def _cache_name(package: str, version: str) -> str:
    """The cache's name for one version of the package."""
    return f"{package.replace(':', '_')}_{version.replace(':', '%')}"


def downloaded_package(package: str, suite: str = HOST_SUITE) -> Path:
    """The archive's current .deb of the package (PACKAGE or PACKAGE:ARCH)
    in the Debian release, fetched with apt-get download into the cache and
    reused while the archive's version stays the same."""
    version = _candidate_version(package, suite)
    folder = cache_dir() / "debs" / _cache_name(package, version)
    found = list(folder.glob("*.deb"))
    if len(found) == 1:
        return found[0]
    cache_dir().mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache_dir()) as scratch:
        # apt's own user must be able to write the download there.
        os.chmod(scratch, 0o755)
        log(f"setup: apt-get download {package}={version}")
        command = ["apt-get", *_apt_options(suite), "download", f"{package}={version}"]
        result = run(command, cwd=scratch)
        if result.returncode != 0:
            _apt_update(suite)
            result = run(command, cwd=scratch)
        debs = list(Path(scratch).glob("*.deb"))
        if result.returncode != 0 or len(debs) != 1:
            raise SetupError(f"apt-get download {package} failed:\n" + result.stderr.strip())
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True)
        return debs[0].rename(folder / debs[0].name)


def unpacked_package(package: str, suite: str = HOST_SUITE, folder: str | None = None) -> Path:
    """The package's files (PACKAGE or PACKAGE:ARCH) of the Debian release,
    unpacked with dpkg-deb -x into the cache (never installed), or only
    those below one folder of it (such as "boot" of a kernel package, whose
    modules the boots do not need); reused while the archive's version
    stays the same."""
    name = _cache_name(package, _candidate_version(package, suite))
    target = cache_dir() / (name if folder is None else f"{name}-{folder}")
    if (target / ".unpacked").exists():
        return target
    deb = downloaded_package(package, suite)
    with tempfile.TemporaryDirectory(dir=cache_dir()) as scratch:
        unpacked = Path(scratch) / "root"
        if folder is None:
            result = run(["dpkg-deb", "-x", str(deb), str(unpacked)])
        else:
            unpacked.mkdir()
            result = piped(["dpkg-deb", "--fsys-tarfile", str(deb)],
                           ["tar", "-x", "-C", str(unpacked), f"./{folder}"])
        if result.returncode != 0:
            raise SetupError(f"unpacking {deb.name} failed:\n" + result.stderr.strip())
        (unpacked / ".unpacked").write_text(deb.name + "\n")
        if target.exists():
            shutil.rmtree(target)
        unpacked.rename(target)
    return target


def piped(producer: list[str], consumer: list[str], **kwargs) -> subprocess.CompletedProcess:
    """producer | consumer, without a shell; the result is the consumer's,
    made a failure (with the producer's name) if the producer failed."""
    feed = subprocess.Popen(producer, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    result = subprocess.run(consumer, stdin=feed.stdout, text=True, capture_output=True, **kwargs)
    feed.stdout.close()
    if feed.wait() != 0 and result.returncode == 0:
        result.returncode, result.stderr = 1, f"{' '.join(producer)} failed"
    return result


def binary_dir(preset: str, source: Path = SOURCE_DIR) -> Path:
    """The build folder of a configure preset, from the tree's
    CMakePresets.json, the one place that names it: in the tree, or for this
    tree in the work folder (see WORK_VARIABLE)."""
    presets = {p["name"]: p for p in
               json.loads((source / "CMakePresets.json").read_text())["configurePresets"]}
    while "binaryDir" not in presets[preset]:
        preset = presets[preset]["inherits"]
    into = work_dir() if source == SOURCE_DIR else source
    return Path(presets[preset]["binaryDir"].replace("${sourceDir}", str(into)))


def build_with_preset(preset: str, binary: str = "quorvend", source: Path = SOURCE_DIR,
                      build_log: Path | None = None) -> Path:
    """A binary built with one of the presets (static or cross) of a source
    tree (by default this one); the build's output goes to build_log (by
    default build-boot/<preset>-build.log). Its build folder is
    binary_dir's, which need not be in the tree."""
    boot_dir().mkdir(parents=True, exist_ok=True)
    build_log = build_log or boot_dir() / f"{preset}-build.log"
    folder = binary_dir(preset, source)
    with locked(build_log.with_suffix(".lock")), build_log.open("w") as out:
        for command in (["cmake", "--preset", preset, "-B", str(folder)],
                        ["cmake", "--build", str(folder), "--parallel", str(usable_cpus())]):
            out.write("$ " + " ".join(command) + "\n")
            out.flush()
            result = subprocess.run(command, cwd=source, stdout=out, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise SetupError(f"{' '.join(command)} failed in {source}; see {build_log}")
    built = folder / binary
    if not built.is_file():
        raise SetupError(f"the {preset} build made no {built}")
    return built


# What building the Debian package needs on the host.
PACKAGE_BUILD_TOOLS = ["dpkg-dev", "debhelper", "cmake", "pkg-config", "systemd"]


def build_package(out: Path) -> Path:
    """The project's .deb, built with dpkg-buildpackage -us -uc -b from a
    copy of the source tree (without build folders and .git) in out/quorvend,
    since it writes its results next to the tree it builds; out/build.log
    keeps its output. The .changes file lies beside the .deb."""
    if out.exists():
        shutil.rmtree(out)
    tree = out / "quorvend"
    tree.mkdir(parents=True)
    copied = piped(["tar", "-C", str(SOURCE_DIR), "--exclude=./build*", "--exclude=./.git",
                    "-cf", "-", "."], ["tar", "-C", str(tree), "-xf", "-"])
    if copied.returncode != 0:
        raise SetupError("copying the source tree failed:\n" + copied.stderr.strip())
    build_log = out / "build.log"
    with build_log.open("w") as output:
        result = subprocess.run(["dpkg-buildpackage", "-us", "-uc", "-b"], cwd=tree,
                                stdout=output, stderr=subprocess.STDOUT)
    debs = list(out.glob("quorvend_*.deb"))
    if result.returncode != 0 or len(debs) != 1:
        raise SetupError(f"dpkg-buildpackage failed; see {build_log}")
    return debs[0]


def main() -> int:
    """python3 -m harness.host package OUT: builds the .deb into OUT and
    prints its path (for the package check, a shell script).
    python3 -m harness.host cpus: prints usable_cpus() (for CI's builds and
    suites)."""
    if sys.argv[1:] == ["cpus"]:
        print(usable_cpus())
        return 0
    if len(sys.argv) != 3 or sys.argv[1] != "package":
        print("usage: python3 -m harness.host package OUT | cpus", file=sys.stderr)
        return 2
    try:
        print(build_package(Path(sys.argv[2]).resolve()))
    except SetupError as error:
        print(f"setup failed: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
