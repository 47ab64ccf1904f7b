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


def demo_files(filler_mb: int = DEFAULT_FILLER_MB) -> dict[str, bytes]:
    """Every file of the demo app by its archive name."""
    files: dict[str, bytes] = {}
    for path in sorted((SOURCES / "lib").rglob("*.py")):
        files[path.relative_to(SOURCES).as_posix()] = path.read_bytes()
    with tempfile.TemporaryDirectory(prefix="kelvane-demo-build-") as tmp:
        files[NATIVE_NAME] = _compile_native(Path(tmp) / "libdemo_render.so")
    files[FILLER_NAME] = random.Random(filler_mb).randbytes(filler_mb * CHUNK)
    return files


def _member(name: str, data: bytes | None) -> tuple[tarfile.TarInfo, io.BytesIO | None]:
    info = tarfile.TarInfo(name)
    info.mtime = MTIME
    if data is None:
        info.type, info.mode = tarfile.DIRTYPE, 0o755
        return info, None
    info.size, info.mode = len(data), 0o644
    return info, io.BytesIO(data)


def build_archive(target: Path, *, version: str = DEMO_VERSION, filler_mb: int = DEFAULT_FILLER_MB,
                  min_launcher: int | None = None) -> str:
    """Writes the demo app archive to `target`; returns its SHA-256."""
    import zstandard

    launcher, platform = _launcher_values()
    files = demo_files(filler_mb)
    manifest = {
        "version": version,
        "platform": platform,
        "min_launcher": launcher if min_launcher is None else min_launcher,
        "files": {name: hashlib.sha256(data).hexdigest() for name, data in sorted(files.items())},
    }
    folders = sorted({"/".join(name.split("/")[:i]) for name in files for i in range(1, name.count("/") + 1)})
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        tar.addfile(*_member("manifest.json", json.dumps(manifest, indent=1).encode()))
        for folder in folders:
            tar.addfile(*_member(folder, None))
        for name in sorted(files):
            tar.addfile(*_member(name, files[name]))
    data = zstandard.ZstdCompressor(level=3, write_checksum=True).compress(raw.getvalue())
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + ".tmp")
    partial.write_bytes(data)
    partial.replace(target)
    return hashlib.sha256(data).hexdigest()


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
