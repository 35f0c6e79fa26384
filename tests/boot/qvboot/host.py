"""What the boots need from the host: its packages, packages of the guest's
architecture fetched with apt-get download and unpacked (never installed),
and the static daemon built with the project's presets."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[3]
BOOT_DIR = SOURCE_DIR / "build-boot"
CACHE_DIR = BOOT_DIR / "cache"
IMAGE_DIR = BOOT_DIR / "images"
LOG_DIR = BOOT_DIR / "logs"


class SetupError(Exception):
    """The host cannot provide what the boots need; the message says what."""


def log(message: str) -> None:
    print(message, flush=True)


def run(command: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, text=True, capture_output=True, **kwargs)


def fail_setup(error: SetupError) -> None:
    print(f"setup failed: {error}", file=sys.stderr, flush=True)
    sys.exit(2)


def is_root() -> bool:
    return os.geteuid() == 0


# The Debian release whose packages the host's own apt sees; packages of
# another release come from a private apt of that release (see _apt_options).
def _host_suite() -> str:
    release = Path("/etc/os-release")
    match = re.search(r"^VERSION_CODENAME=\"?(\w+)", release.read_text() if release.exists() else "",
                      re.MULTILINE)
    return match.group(1) if match else "bookworm"


HOST_SUITE = _host_suite()
APT_DIR = BOOT_DIR / "apt"

_apt_updated: set[str] = set()


def _host_mirror() -> tuple[str, str]:
    """The host's Debian mirror and the keyring its sources are signed
    with, from /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list."""
    for sources in sorted(Path("/etc/apt/sources.list.d").glob("*.sources")):
        for stanza in sources.read_text().split("\n\n"):
            fields = dict(re.findall(r"^([\w-]+):\s*(.+)$", stanza, re.MULTILINE))
            uri = fields.get("URIs", "").split()
            if uri and uri[0].rstrip("/").endswith("/debian") and HOST_SUITE in \
                    fields.get("Suites", "").split():
                return uri[0], fields.get("Signed-By", "/usr/share/keyrings/debian-archive-keyring.gpg")
    listed = Path("/etc/apt/sources.list")
    if listed.exists():
        match = re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)/?\s+" + HOST_SUITE + r"\s",
                          listed.read_text(), re.MULTILINE)
        if match:
            return match.group(1), "/usr/share/keyrings/debian-archive-keyring.gpg"
    raise SetupError(f"the host's apt sources name no Debian mirror for {HOST_SUITE}")


def _apt_options(suite: str) -> list[str]:
    """apt's options for packages of a Debian release: none for the host's
    own; for another, a private sources list (the host's mirror, that
    release's main component, signed by the host's Debian keyring), state
    and cache under build-boot/apt/SUITE/. The host's sources, state and
    cache are never touched; signatures are checked as on the host."""
    if suite == HOST_SUITE:
        return []
    root = APT_DIR / suite
    for folder in ("lists/partial", "cache/archives/partial", "sources.list.d", "preferences.d"):
        (root / folder).mkdir(parents=True, exist_ok=True)
    status = root / "status"
    if not status.exists():
        status.write_text("")
    mirror, keyring = _host_mirror()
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
            "-o", "APT::Architectures=" + ",".join(architectures),
            "-o", "DPkg::Lock::Timeout=900"]


def _apt_update(suite: str = HOST_SUITE) -> None:
    if suite in _apt_updated:
        return
    _apt_updated.add(suite)
    log(f"setup: apt-get update ({suite})")
    result = run(["apt-get", *_apt_options(suite), "update", "-q"])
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
    command = ["apt-get", "install", "-y", "-q", "--no-install-recommends", *missing]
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
    folder = CACHE_DIR / "debs" / _cache_name(package, version)
    found = list(folder.glob("*.deb"))
    if len(found) == 1:
        return found[0]
    CACHE_DIR.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=CACHE_DIR) as scratch:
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
    target = CACHE_DIR / (name if folder is None else f"{name}-{folder}")
    if (target / ".unpacked").exists():
        return target
    deb = downloaded_package(package, suite)
    with tempfile.TemporaryDirectory(dir=CACHE_DIR) as scratch:
        unpacked = Path(scratch) / "root"
        if folder is None:
            result = run(["dpkg-deb", "-x", str(deb), str(unpacked)])
        else:
            unpacked.mkdir()
            contents = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", str(deb)],
                                        stdout=subprocess.PIPE)
            result = subprocess.run(["tar", "-x", "-C", str(unpacked), f"./{folder}"],
                                    stdin=contents.stdout, text=True, capture_output=True)
            contents.stdout.close()
            if contents.wait() != 0 and result.returncode == 0:
                result.returncode, result.stderr = 1, "dpkg-deb --fsys-tarfile failed"
        if result.returncode != 0:
            raise SetupError(f"unpacking {deb.name} failed:\n" + result.stderr.strip())
        (unpacked / ".unpacked").write_text(deb.name + "\n")
        if target.exists():
            shutil.rmtree(target)
        unpacked.rename(target)
    return target


def build_with_preset(preset: str, binary: str = "quorvend") -> Path:
    """A binary built with one of the project's presets (static or cross);
    the build's output goes to build-boot/<preset>-build.log."""
    BOOT_DIR.mkdir(parents=True, exist_ok=True)
    build_log = BOOT_DIR / f"{preset}-build.log"
    with build_log.open("w") as out:
        for command in (["cmake", "--preset", preset],
                        ["cmake", "--build", "--preset", preset]):
            out.write("$ " + " ".join(command) + "\n")
            out.flush()
            result = subprocess.run(command, cwd=SOURCE_DIR, stdout=out,
                                    stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise SetupError(f"{' '.join(command)} failed; see {build_log}")
    built = _binary_dir(preset) / binary
    if not built.is_file():
        raise SetupError(f"the {preset} build made no {built}")
    return built


def _binary_dir(preset: str) -> Path:
    """The build folder of a configure preset, from CMakePresets.json."""
    presets = {p["name"]: p for p in
               json.loads((SOURCE_DIR / "CMakePresets.json").read_text())["configurePresets"]}
    while "binaryDir" not in presets[preset]:
        preset = presets[preset]["inherits"]
    return Path(presets[preset]["binaryDir"].replace("${sourceDir}", str(SOURCE_DIR)))
