#!/usr/bin/python3
"""Downloading an app archive from the loopback installer server against
`curl -o` of the same file.

Generates a file of 1 GiB (in a temporary folder, deleted afterwards), serves
it from the development installer server (tools/devserver, in its own child
process) and times, in the same run and alternating:

  ours:  InstallerServerApi.download_app(link, target, progress=...) in a
         child interpreter: one pass that writes the file and returns its
         SHA-256, with a progress callback after every chunk as the launcher
         passes one (--no-progress leaves it out);
  peer:  curl -s -o <target> <link>, which only writes the file.

Times are the transfer times reported from inside each child (the call for
ours, curl's own time_total), so that starting an interpreter is not counted
against either. Peak memory is the largest resident set of each child
(wait4). Every run starts without a target; the targets are removed between
runs.

    /usr/bin/python3 bench/download.py [--runs 5] [--size 1G] [--no-progress] [--dir FOLDER]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PYTHON = "/usr/bin/python3"
BLOCK = 1 << 20

SERVER = """
import sys
sys.path.insert(0, {tools!r})
from devserver import DevServer
with DevServer(lifetime={lifetime}) as server:
    print(server.add_file("app.tar.zst", path={file!r}), flush=True)
    sys.stdin.read()  # until the parent closes the pipe
"""

OURS = """
import sys, time
sys.path.insert(0, {src!r})
from kelvane import settings
from kelvane.launcher_core.server_link import installer_client as ic
api = ic.InstallerServerApi(settings.ServerUrls.under({base!r}), None, api_name="bench", user_agent="bench/1")
seen = [0]
def progress(done, total):
    seen[0] = done
start = time.perf_counter()
digest = api.download_app({link!r}, {target!r}, progress={progress})
print(time.perf_counter() - start, digest)
"""


def parse_size(text: str) -> int:
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    return int(text[:-1]) * units[text[-1]] if text[-1:] in units else int(text)


def generate(path: Path, size: int) -> str:
    """Random bytes (nothing compressible on the way); returns the SHA-256."""
    digest = hashlib.sha256()
    block = os.urandom(BLOCK)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            # A fresh first word per block keeps the blocks distinct.
            piece = (left.to_bytes(8, "little") + block[8:])[:min(BLOCK, left)]
            f.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def timed_child(argv: list[str]) -> tuple[str, int]:
    """stdout and peak resident set (KiB) of one child, from wait4 on its pid."""
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = child.stdout.read()
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        raise SystemExit(f"{argv[0]} failed ({child.returncode}): {err.decode(errors='replace').strip()}")
    return out.decode(), usage.ru_maxrss


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", default="1G", help="file size, e.g. 1G, 256M (default 1G)")
    parser.add_argument("--no-progress", action="store_true", help="download without a progress callback")
    parser.add_argument("--dir", help="where the temporary folder goes (default: the system's temp folder)")
    args = parser.parse_args()
    if not shutil.which("curl"):
        raise SystemExit("curl is needed as the peer")
    size = parse_size(args.size)

    folder = Path(tempfile.mkdtemp(prefix="kelvane-bench-download-", dir=args.dir))
    server = None
    try:
        source = folder / "app.tar.zst"
        print(f"generating {size / (1 << 20):.0f} MiB ...", flush=True)
        truth = generate(source, size)
        script = SERVER.format(tools=str(ROOT / "tools"), lifetime=3600, file=str(source))
        server = subprocess.Popen([PYTHON, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        link = server.stdout.readline().strip()
        if not link:
            raise SystemExit("the development server did not start")
        base = link.split("/download/")[0] + "/"

        ours_target, curl_target = folder / "ours.part", folder / "curl.part"
        ours_times, curl_times, ratios, ours_rss, curl_rss = [], [], [], [], []
        for run in range(1, args.runs + 1):
            pair = {}
            # Alternate which side goes first, so neither always meets a
            # warmer page cache.
            for side in (("ours", "curl") if run % 2 else ("curl", "ours")):
                if side == "ours":
                    ours_target.unlink(missing_ok=True)
                    code = OURS.format(src=str(ROOT / "src"), base=base, link=link, target=str(ours_target),
                                       progress="None" if args.no_progress else "progress")
                    out, rss = timed_child([PYTHON, "-c", code])
                    seconds, digest = out.split()
                    if digest != truth:
                        raise SystemExit(f"ours returned {digest}, the file is {truth}")
                    pair["ours"] = float(seconds)
                    ours_rss.append(rss)
                    ours_target.unlink()
                else:
                    curl_target.unlink(missing_ok=True)
                    out, rss = timed_child(["curl", "-s", "-S", "-o", str(curl_target), "-w", "%{time_total}",
                                            link])
                    if curl_target.stat().st_size != size:
                        raise SystemExit("curl did not fetch the whole file")
                    pair["curl"] = float(out.strip())
                    curl_rss.append(rss)
                    curl_target.unlink()
            ours_times.append(pair["ours"])
            curl_times.append(pair["curl"])
            ratios.append(pair["ours"] / pair["curl"])
            print(f"run {run}: ours {pair['ours']:.3f} s, curl {pair['curl']:.3f} s, "
                  f"ratio {ratios[-1]:.3f}", flush=True)

        mib = size / (1 << 20)
        print()
        print(f"file: {mib:.0f} MiB over loopback, {args.runs} runs, progress callback: "
              f"{'no' if args.no_progress else 'yes'}")
        print(f"ours: median {statistics.median(ours_times):.3f} s "
              f"({mib / statistics.median(ours_times):.0f} MiB/s, SHA-256 included)")
        print(f"curl: median {statistics.median(curl_times):.3f} s "
              f"({mib / statistics.median(curl_times):.0f} MiB/s)")
        print(f"median ratio ours/curl: {statistics.median(ratios):.3f}")
        print(f"peak memory: ours {max(ours_rss) / 1024:.1f} MiB (whole interpreter), "
              f"curl {max(curl_rss) / 1024:.1f} MiB")
        return 0
    finally:
        if server is not None:
            server.stdin.close()
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
