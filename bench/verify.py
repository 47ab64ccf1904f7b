#!/usr/bin/python3
"""Verifying an installed app version against `openssl dgst -sha256`.

Generates and installs a version of about 1 GB in about 2,000 files (in a
temporary folder, deleted afterwards), then times, in the same run and
alternating:

  ours:  app_manager.usable_app(<key>): the kept archive's digest, both
         manifests and the digest of every file under lib;
  peer:  openssl dgst -sha256 over the same files, the kept archive
         included (one process, the files in one argument list).

Each side runs in its own child process. The ratio compares the time of the
usable_app call inside its child with the wall-clock time of the openssl
child; the time of the whole child of ours (interpreter start and imports
included) is printed as well. Peak memory is the largest resident set of
each child (/usr/bin/time); the interpreter alone, with the modules
imported, is printed for comparison.

    /usr/bin/python3 bench/verify.py [--runs 5] [--mb 1024] [--files 2000]
"""

from __future__ import annotations

import argparse
import io
import os
import random
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "src"))
sys.path.insert(0, str(ROOT / "tests"))

import zstandard  # noqa: E402

from support import archives  # noqa: E402

from install import run_child  # noqa: E402  (bench/ is the script folder)

OURS = """
import sys, time
from kelvane.launcher_core import app_manager
if sys.argv[1] != "-":
    start = time.perf_counter()
    folder = app_manager.usable_app(sys.argv[1])
    elapsed = time.perf_counter() - start
    assert folder is not None, "the version did not verify"
    print(elapsed)
"""


def generate(total_mb: int, count: int):
    """(name, bytes) of each file: half random bytes, half repetitive text,
    sizes skewed like a real app (many small modules, a few large
    libraries). Yielded one at a time, so memory stays small."""
    rng = random.Random(7)
    weights = [rng.paretovariate(1.2) for _ in range(count)]
    scale = total_mb * (1 << 20) / sum(weights)
    for i, w in enumerate(weights):
        size = max(64, int(w * scale))
        half = size // 2
        text = (b"def function_%d(value):\n    return value * %d\n" % (i, i)) * (half // 40 + 1)
        noise = random.Random(i).randbytes(size - half)  # the same bytes at each call
        yield f"lib/pkg{i % 23}/sub{i % 5}/mod{i}.bin", noise + text[:half]


def write_archive(path: Path, total_mb: int, count: int) -> tuple[str, int]:
    """The archive (manifest first, so the files are generated twice with
    the same seed: once for their digests, once for their bytes)."""
    digests, folders, unpacked = {}, [], 0
    for name, data in generate(total_mb, count):
        digests[name] = archives.sha256(data)
        unpacked += len(data)
        parts = name.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "/".join(parts[:i])
            if folder not in folders:
                folders.append(folder)
    manifest = {"version": "1.0", "platform": "bench", "min_launcher": 1, "files": digests}
    with open(path, "wb") as raw:
        with zstandard.ZstdCompressor(level=3, threads=-1, write_checksum=True).stream_writer(raw) as out:
            with tarfile.open(fileobj=out, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                for info, data in [archives.manifest_member(manifest)] + [archives.directory(f) for f in folders]:
                    tar.addfile(info, io.BytesIO(data) if data is not None else None)
                for name, data in generate(total_mb, count):
                    info, data = archives.file(name, data)
                    tar.addfile(info, io.BytesIO(data))
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-r", str(path)], check=True, capture_output=True,
                            text=True).stdout.split()[0]
    return digest, unpacked


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=1024)
    parser.add_argument("--files", type=int, default=2000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelvane-bench-") as tmp:
        tmp = Path(tmp)
        data_dir = tmp / "data"
        env = dict(os.environ, KELVANE_DATA_DIR=str(data_dir),
                   PYTHONPATH=os.pathsep.join([str(ROOT / "src"), os.environ.get("PYTHONPATH", "")]))
        os.environ.update(KELVANE_DATA_DIR=str(data_dir))
        from kelvane.launcher_core import archive_install as ai

        archive = tmp / "download.tar.zst"
        key, unpacked = write_archive(archive, args.mb, args.files)
        folder = ai.install(archive, key, lambda d, t: None)
        archive.unlink()
        kept = ai.apps_dir() / f"{key}.tar.zst"
        paths = [str(kept)] + sorted(str(p) for p in (folder / "lib").rglob("*") if p.is_file())
        print(f"version: {len(paths) - 1} files, {unpacked / (1 << 20):.0f} MB under lib, "
              f"kept archive {kept.stat().st_size / (1 << 20):.0f} MB; "
              f"{os.cpu_count()} cores, {len(os.sched_getaffinity(0))} usable")

        ours_cmd = ["/usr/bin/python3", "-c", OURS, key]
        peer_cmd = ["openssl", "dgst", "-sha256", *paths]
        _, base_mem, _ = run_child(["/usr/bin/python3", "-c", OURS, "-"], env, tmp / "time.txt")
        # One unmeasured round each, so both start with the files cached.
        for cmd in (ours_cmd, peer_cmd):
            run_child(cmd, env, tmp / "time.txt")
        ratios, call_t, child_t, peer_t, ours_mem, peer_mem = [], [], [], [], [], []
        for i in range(args.runs):
            order = [("ours", ours_cmd), ("peer", peer_cmd)]
            if i % 2:
                order.reverse()
            for name, cmd in order:
                t, rss, out = run_child(cmd, env, tmp / "time.txt")
                if name == "ours":
                    call_t.append(float(out))
                    child_t.append(t)
                    ours_mem.append(rss)
                else:
                    peer_t.append(t)
                    peer_mem.append(rss)
            ratios.append(call_t[-1] / peer_t[-1])
            print(f"run {i + 1}: usable_app {call_t[-1]:.2f} s (child {child_t[-1]:.2f} s), "
                  f"openssl {peer_t[-1]:.2f} s, ratio {ratios[-1]:.2f}")
        print(f"median: usable_app {statistics.median(call_t):.2f} s, child {statistics.median(child_t):.2f} s, "
              f"openssl {statistics.median(peer_t):.2f} s, ratio {statistics.median(ratios):.2f} "
              f"(whole child {statistics.median(c / p for c, p in zip(child_t, peer_t)):.2f}; "
              f"goal <= 0.5 on 4+ cores, <= 1.0 on 2)")
        print(f"peak memory: ours {max(ours_mem) / 1024:.0f} MiB (interpreter with the modules alone "
              f"{base_mem / 1024:.0f} MiB), openssl {max(peer_mem) / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
