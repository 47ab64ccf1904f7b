#!/usr/bin/python3
"""Installing an app archive against the shell pipeline doing the same work.

Generates an archive of about 300 MB in about 2,000 files (in a temporary
folder, deleted afterwards), then times, in the same run and alternating:

  ours:  archive_install.install() from a downloaded part file in the apps
         folder (digest check, unpack, per-file digests, manifest check, kept
         copy of the archive);
  peer:  openssl dgst -sha256 <archive>; zstd -dc <archive> | tar -x;
         openssl dgst -sha256 of every extracted file.

Each side runs in its own child process; the ratio compares wall-clock times
of the children (ours includes starting the interpreter), the peak memory is
the largest resident set of each child and its descendants (/usr/bin/time).

    /usr/bin/python3 bench/install.py [--runs 5] [--mb 300] [--files 2000]
"""

from __future__ import annotations

import argparse
import io
import os
import random
import shutil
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


def generate(folder: Path, total_mb: int, count: int) -> dict[str, bytes]:
    """File contents: half random bytes, half repetitive text, sizes skewed
    like a real app (many small modules, a few large libraries)."""
    rng = random.Random(7)
    weights = [rng.paretovariate(1.2) for _ in range(count)]
    scale = total_mb * (1 << 20) / sum(weights)
    files: dict[str, bytes] = {}
    for i, w in enumerate(weights):
        size = max(64, int(w * scale))
        half = size // 2
        text = (b"def function_%d(value):\n    return value * %d\n" % (i, i)) * (half // 40 + 1)
        files[f"lib/pkg{i % 23}/sub{i % 5}/mod{i}.bin"] = os.urandom(size - half) + text[:half]
    return files


def write_archive(path: Path, files: dict[str, bytes]) -> str:
    members = archives.app_members(files)
    with open(path, "wb") as raw:
        with zstandard.ZstdCompressor(level=3, threads=-1, write_checksum=True).stream_writer(raw) as out:
            with tarfile.open(fileobj=out, mode="w|", format=tarfile.PAX_FORMAT) as tar:
                for info, data in members:
                    tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return archives.sha256(path.read_bytes())


def run_child(argv: list[str], env: dict[str, str], report: Path) -> tuple[float, int, str]:
    """Wall seconds, peak resident kilobytes (of the child and its
    descendants) and standard output of a child.

    The peak comes from /usr/bin/time: a child started straight from this
    (large) process would inherit its high-water mark through exec."""
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(report), *argv], env=env, check=True,
                          capture_output=True, text=True)
    elapsed = time.perf_counter() - start
    return elapsed, int(report.read_text().split()[-1]), done.stdout


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=300)
    parser.add_argument("--files", type=int, default=2000)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kelvane-bench-") as tmp:
        tmp = Path(tmp)
        data_dir = tmp / "data"
        apps = data_dir / "app"
        apps.mkdir(parents=True)
        files = generate(tmp, args.mb, args.files)
        part = apps / "download.tar.zst.part"
        sha = write_archive(part, files)
        final_part = apps / f"{sha}.tar.zst.part"
        part.rename(final_part)
        size_mb = sum(map(len, files.values())) / (1 << 20)
        print(f"archive: {len(files)} files, {size_mb:.0f} MB unpacked, "
              f"{final_part.stat().st_size / (1 << 20):.0f} MB compressed")
        del files

        env = dict(os.environ, KELVANE_DATA_DIR=str(data_dir),
                   PYTHONPATH=os.pathsep.join([str(ROOT / "src"), os.environ.get("PYTHONPATH", "")]))
        ours_cmd = ["/usr/bin/python3", "-c",
                    "import sys; from kelvane.launcher_core import archive_install as ai; "
                    "ai.install(sys.argv[1], sys.argv[2], lambda d, t: None)", str(final_part), sha]
        out = tmp / "peer"
        peer_script = (
            'set -euo pipefail; openssl dgst -sha256 "$1" >/dev/null; mkdir -p "$2"; '
            'zstd -dcq "$1" | tar -x -C "$2"; '
            'find "$2" -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null')
        peer_cmd = ["bash", "-c", peer_script, "peer", str(final_part), str(out)]

        def clean() -> None:
            shutil.rmtree(out, ignore_errors=True)
            for entry in apps.iterdir():
                if entry != final_part:
                    shutil.rmtree(entry) if entry.is_dir() else entry.unlink()

        # One unmeasured round each, so both start with the archive cached.
        for cmd in (ours_cmd, peer_cmd):
            clean()
            run_child(cmd, env, tmp / "time.txt")
        ratios, ours_t, peer_t, ours_mem, peer_mem = [], [], [], [], []
        for i in range(args.runs):
            order = [("ours", ours_cmd), ("peer", peer_cmd)]
            if i % 2:
                order.reverse()
            times = {}
            for name, cmd in order:
                clean()
                t, rss, _ = run_child(cmd, env, tmp / "time.txt")
                times[name] = t
                (ours_mem if name == "ours" else peer_mem).append(rss)
            ours_t.append(times["ours"])
            peer_t.append(times["peer"])
            ratios.append(times["ours"] / times["peer"])
            print(f"run {i + 1}: ours {times['ours']:.2f} s, peer {times['peer']:.2f} s, "
                  f"ratio {ratios[-1]:.2f}")
        clean()
        print(f"median: ours {statistics.median(ours_t):.2f} s, peer {statistics.median(peer_t):.2f} s, "
              f"ratio {statistics.median(ratios):.2f} (goal <= 1.0)")
        print(f"peak memory: ours {max(ours_mem) / 1024:.0f} MiB, peer {max(peer_mem) / 1024:.0f} MiB "
              f"(largest single process)")


if __name__ == "__main__":
    main()
