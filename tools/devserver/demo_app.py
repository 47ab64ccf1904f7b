"""Builds the demo app archive that the development server offers.

The archive is a real app version: manifest.json first, then lib/ with the
probe module, the entry module, a tiny native library compiled here (so the
launcher's preparation loads real code) and a block of incompressible filler,
so that the download takes long enough to watch the progress dialog.

The filler comes from a seeded generator and the tar members carry fixed
times, so the same sources give the same archive and the same SHA-256 on
every build: a version installed by one devserver run is still the current
version for the next one.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import random
import shutil
import subprocess
import sys
import tarfile
import tempfile
from pathlib import Path

SOURCES = Path(__file__).with_name("demo_app")
DEMO_VERSION = "2.4.0"
FILLER_NAME = "lib/kelvane_assets/sky_survey.bin"
NATIVE_NAME = "lib/kelvane_core/libdemo_render.so"
DEFAULT_FILLER_MB = 24
MTIME = 1_700_000_000
CHUNK = 1 << 20


def _launcher_values() -> tuple[int, str]:
    """LAUNCHER_VERSION and the platform text of the launcher next to this tool."""
    try:
        from kelvane import settings
    except ImportError:
        sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "src"))
        from kelvane import settings
    return settings.LAUNCHER_VERSION, settings.app_platform()


def _compile_native(out: Path) -> bytes:
    compiler = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not compiler:
        raise RuntimeError("the demo app needs a C++ compiler (g++) for its native library")
    # No build id: the library's bytes, and so the archive's SHA-256, depend
    # only on the source and the compiler.
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-Wl,--build-id=none", "-o", str(out),
                    str(SOURCES / "native" / "demo_render.cpp")], check=True)
    return out.read_bytes()


def demo_files() -> dict[str, bytes]:
    """Every file of the demo app by its archive name, but the filler."""
    files: dict[str, bytes] = {}
    for path in sorted((SOURCES / "lib").rglob("*.py")):
        files[path.relative_to(SOURCES).as_posix()] = path.read_bytes()
    with tempfile.TemporaryDirectory(prefix="kelvane-demo-build-") as tmp:
        files[NATIVE_NAME] = _compile_native(Path(tmp) / "libdemo_render.so")
    return files


def filler_chunks(filler_mb: int):
    """The filler, 1 MiB at a time. Random.randbytes of the whole size would
    give the same bytes (it draws 32-bit words in order and lays them out low
    word first), but it refuses more than 2**31 bits (256 MiB) at once and
    would hold the whole filler in memory."""
    generator = random.Random(filler_mb)
    for _ in range(filler_mb):
        yield generator.randbytes(CHUNK)


class _ChunkReader(io.RawIOBase):
    """A readable stream over an iterable of byte chunks."""

    def __init__(self, chunks) -> None:
        self._chunks = iter(chunks)
        self._left = memoryview(b"")

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        while not self._left:
            chunk = next(self._chunks, None)
            if chunk is None:
                return 0
            self._left = memoryview(chunk)
        n = min(len(buffer), len(self._left))
        buffer[:n] = self._left[:n]
        self._left = self._left[n:]
        return n


class _HashingWriter(io.RawIOBase):
    """Passes what is written on to `out` and hashes it."""

    def __init__(self, out) -> None:
        self.out, self.sha256 = out, hashlib.sha256()

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        self.sha256.update(data)
        return self.out.write(data)


def _member(name: str, size: int | None) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.mtime = MTIME
    if size is None:
        info.type, info.mode = tarfile.DIRTYPE, 0o755
    else:
        info.size, info.mode = size, 0o644
    return info


def _write_tar(out, manifest: bytes, files: dict[str, bytes], filler_mb: int, filler) -> None:
    """The tar stream of the archive: manifest.json, the folders, then the
    files in name order, the filler's content taken from `filler`."""
    names = sorted([*files, FILLER_NAME])
    folders = sorted({"/".join(name.split("/")[:i]) for name in names for i in range(1, name.count("/") + 1)})
    with tarfile.open(fileobj=out, mode="w|", format=tarfile.PAX_FORMAT) as tar:
        tar.addfile(_member("manifest.json", len(manifest)), io.BytesIO(manifest))
        for folder in folders:
            tar.addfile(_member(folder, None))
        for name in names:
            if name == FILLER_NAME:
                tar.addfile(_member(name, filler_mb * CHUNK), _ChunkReader(filler))
            else:
                tar.addfile(_member(name, len(files[name])), io.BytesIO(files[name]))


def build_archive(target: Path, *, version: str = DEMO_VERSION, filler_mb: int = DEFAULT_FILLER_MB,
                  min_launcher: int | None = None) -> str:
    """Writes the demo app archive to `target`; returns its SHA-256. The
    filler is made in chunks as the archive is written (and once before, for
    its digest in the manifest), so memory stays small whatever its size."""
    import zstandard

    launcher, platform = _launcher_values()
    files = demo_files()
    digests = {name: hashlib.sha256(data).hexdigest() for name, data in files.items()}
    filler_digest = hashlib.sha256()
    for chunk in filler_chunks(filler_mb):
        filler_digest.update(chunk)
    digests[FILLER_NAME] = filler_digest.hexdigest()
    manifest = json.dumps({
        "version": version,
        "platform": platform,
        "min_launcher": launcher if min_launcher is None else min_launcher,
        "files": dict(sorted(digests.items())),
    }, indent=1).encode()
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + ".tmp")
    with open(partial, "wb") as raw:
        sink = _HashingWriter(raw)
        compressor = zstandard.ZstdCompressor(level=3, write_checksum=True)
        with compressor.stream_writer(sink, closefd=False) as compressed:
            _write_tar(compressed, manifest, files, filler_mb, filler_chunks(filler_mb))
    partial.replace(target)
    return sink.sha256.hexdigest()


def cached_archive(cache: Path, **options) -> Path:
    """The demo app archive in `cache`, built when it is not there yet."""
    key = hashlib.sha256(json.dumps(options, sort_keys=True).encode())
    for path in sorted(SOURCES.rglob("*")):
        if path.is_file():
            key.update(path.relative_to(SOURCES).as_posix().encode() + b"\0" + path.read_bytes())
    target = cache / f"kelvane-demo-app-{key.hexdigest()[:16]}.tar.zst"
    if not target.exists():
        build_archive(target, **options)
    return target


if __name__ == "__main__":
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "kelvane-demo-app.tar.zst")
    print(build_archive(out), out)
