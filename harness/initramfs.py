"""The starved guests' initramfs: busybox, the init, the static daemon, the reader
program and, for the benchmark, the peer with the shared libraries it needs."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from .arches import Arch, library_folders
from .host import SOURCE_DIR, SetupError, boot_dir, is_root, run
from .peer import PEER_BINARY

INIT_SCRIPT = SOURCE_DIR / "harness" / "guest" / "init"
# The project's start script, which the init starts the daemon through as an
# rcS would: /etc/init.d/S01quorvend.
START_SCRIPT = SOURCE_DIR / "init.d" / "quorvend"

# The unprivileged user of the init's request checks.
PASSWD = "root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n"
GROUP = "root:x:0:\nnogroup:x:65534:\n"


def _needed_files(arch: Arch, binary: Path) -> list[tuple[Path, Path]]:
    """The dynamic loader and the shared libraries a binary needs, as pairs
    of the host's file and its path in the image: the loader where the
    binary names it, the libraries in the architecture's multiarch folder."""
    result = run(["readelf", "-d", "-l", "-W", str(binary)])
    if result.returncode != 0:
        raise SetupError(f"readelf {binary} failed:\n{result.stderr}")
    wanted = []
    interpreter = re.search(r"program interpreter: (\S+?)\]", result.stdout)
    if interpreter:
        wanted.append(Path(interpreter.group(1)))
    for library in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", result.stdout):
        wanted.append(Path("/lib", arch.triplet, library))
    files = []
    for in_image in wanted:
        candidates = [in_image] + [folder / in_image.name for folder in library_folders(arch)]
        found = next((c for c in candidates if c.exists()), None)
        if found is None:
            raise SetupError(f"{binary.name} needs {in_image.name}, which the host lacks "
                             f"for {arch.name}")
        files.append((found.resolve(), in_image))
    return files


def build_initramfs(arch: Arch, busybox: Path, daemon: Path, name: str,
                peer_root: Path | None = None, reader: Path | None = None) -> Path:
    """A gzip-compressed newc initramfs for the architecture."""
    images = boot_dir() / "images"
    images.mkdir(parents=True, exist_ok=True)
    image = images / f"{name}.cpio.gz"
    with tempfile.TemporaryDirectory(dir=images) as staging_name:
        staging = Path(staging_name)
        for folder in ("bin", "sbin", "dev", "etc", "proc", "sys", "tmp"):
            (staging / folder).mkdir()
        shutil.copy2(busybox, staging / "bin" / "busybox")
        # The init links the other applets at its start: a foreign busybox
        # cannot list them here.
        (staging / "bin" / "sh").symlink_to("busybox")
        shutil.copy2(INIT_SCRIPT, staging / "init")
        (staging / "init").chmod(0o755)
        (staging / "etc" / "passwd").write_text(PASSWD)
        (staging / "etc" / "group").write_text(GROUP)
        (staging / "etc" / "init.d").mkdir()
        shutil.copy2(START_SCRIPT, staging / "etc" / "init.d" / "S01quorvend")
        (staging / "etc" / "init.d" / "S01quorvend").chmod(0o755)
        shutil.copy2(daemon, staging / "sbin" / "quorvend")
        if reader is not None:
            shutil.copy2(reader, staging / "bin" / "reader")
        if is_root():
            os.mknod(staging / "dev" / "console", 0o600 | 0o020000, os.makedev(5, 1))
        if peer_root is not None:
            binary = peer_root / PEER_BINARY
            target = staging / PEER_BINARY
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(binary, target)
            for host_file, in_image in _needed_files(arch, binary):
                target = staging / in_image.relative_to("/")
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(host_file, target)
        names = sorted(str(p.relative_to(staging)) for p in staging.rglob("*"))
        archive = subprocess.run(["cpio", "-o", "-H", "newc", "-R", "0:0", "--quiet"],
                                 cwd=staging, input=("\n".join(names) + "\n").encode(),
                                 capture_output=True)
        if archive.returncode != 0:
            raise SetupError("cpio failed:\n" + archive.stderr.decode(errors="replace"))
        # Renamed into place: a boot that is starting may be reading the
        # image of the same name.
        staged = staging / "image.cpio.gz"
        staged.write_bytes(gzip.compress(archive.stdout, 9))
        os.replace(staged, image)
    return image

