"""Building app archives (tar + Zstandard) for tests, hostile ones included.

A member is a (TarInfo, data) pair; the helpers below make the usual kinds.
`app_archive` writes a well-formed app archive whose manifest lists exactly
its files; `write_archive` writes any member list, in order, as given.
"""

from __future__ import annotations

import hashlib
import io
import json
import tarfile
from pathlib import Path

import zstandard

Member = tuple[tarfile.TarInfo, bytes | None]


def _info(name: str, kind: bytes, mode: int = 0o644) -> tarfile.TarInfo:
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1_700_000_000
    return info


def file(name: str, data: bytes = b"", mode: int = 0o644) -> Member:
    info = _info(name, tarfile.REGTYPE, mode)
    info.size = len(data)
    return info, data


def directory(name: str, mode: int = 0o755) -> Member:
    return _info(name, tarfile.DIRTYPE, mode), None


def symlink(name: str, target: str) -> Member:
    info = _info(name, tarfile.SYMTYPE, 0o777)
    info.linkname = target
    return info, None


def hardlink(name: str, target: str) -> Member:
    info = _info(name, tarfile.LNKTYPE)
    info.linkname = target
    return info, None


def fifo(name: str) -> Member:
    return _info(name, tarfile.FIFOTYPE), None


def char_device(name: str) -> Member:
    info = _info(name, tarfile.CHRTYPE)
    info.devmajor, info.devminor = 1, 3
    return info, None


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def manifest(files: dict[str, bytes], *, version: str = "1.2.3", platform: str = "linux-x86_64",
             min_launcher: int = 1, **extra) -> dict:
    return {"version": version, "platform": platform, "min_launcher": min_launcher,
            "files": {name: sha256(data) for name, data in files.items()}, **extra}


def manifest_member(value: dict | bytes) -> Member:
    """manifest.json holding `value`, deliberately not in canonical form."""
    data = value if isinstance(value, bytes) else json.dumps(value, indent=4).encode()
    return file("manifest.json", data)


def tar_bytes(members: list[Member], fmt: int = tarfile.PAX_FORMAT) -> bytes:
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return out.getvalue()


def compress(data: bytes, level: int = 3) -> bytes:
    return zstandard.ZstdCompressor(level=level, write_checksum=True).compress(data)


def write_archive(path: Path, members: list[Member], *, fmt: int = tarfile.PAX_FORMAT) -> str:
    """Writes the members as a .tar.zst file; returns its SHA-256."""
    data = compress(tar_bytes(members, fmt))
    path.write_bytes(data)
    return sha256(data)


def write_bytes(path: Path, data: bytes) -> str:
    path.write_bytes(data)
    return sha256(data)


def app_members(files: dict[str, bytes], **manifest_fields) -> list[Member]:
    """manifest.json, then every folder above the files, then the files."""
    folders: list[str] = []
    for name in files:
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "/".join(parts[:i])
            if folder not in folders:
                folders.append(folder)
    return ([manifest_member(manifest(files, **manifest_fields))]
            + [directory(f) for f in folders]
            + [file(name, data) for name, data in files.items()])


def app_archive(path: Path, files: dict[str, bytes], extra: list[Member] = (), **manifest_fields) -> str:
    """A well-formed app archive (plus `extra` members at the end)."""
    return write_archive(path, app_members(files, **manifest_fields) + list(extra))


SAMPLE_FILES = {
    "lib/kelvane_app/__init__.py": b"VERSION = '1.2.3'\n",
    "lib/kelvane_app/core.py": b"def run():\n    return 42\n" * 50,
    "lib/kelvane_app/data/table.bin": bytes(range(256)) * 64,
}
