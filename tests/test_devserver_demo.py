"""The demo app that the development server builds and offers, and the
server's download pace."""

from __future__ import annotations

import ctypes
import hashlib
import json
import random
import subprocess
import sys
import time
import urllib.request

import pytest

from conftest import subprocess_env
from kelvane import settings
from kelvane.launcher_core import archive_install as ai
from support.devserver import TOOLS  # noqa: F401  (puts tools/ on the path)

from devserver import DevServer, ReleaseSpec, load_config  # noqa: E402
from devserver import demo_app  # noqa: E402


@pytest.fixture(scope="module")
def small_demo(tmp_path_factory):
    path = tmp_path_factory.mktemp("demo") / "demo.tar.zst"
    return path, demo_app.build_archive(path, filler_mb=1)


def test_demo_archive_installs_as_an_app_for_this_launcher(small_demo, tmp_path):
    path, sha = small_demo
    folder = ai.install(path, sha, lambda done, total: None)
    manifest = json.loads((folder / "manifest.json").read_text())
    assert manifest["min_launcher"] == settings.LAUNCHER_VERSION
    assert manifest["version"] == demo_app.DEMO_VERSION
    assert ai.verified_app(sha) == folder
    lib = folder / "lib"
    assert (lib / "kelvane" / "app_probe.py").is_file()
    # The native library is a real one that the preparation can load.
    native = ctypes.CDLL(str(lib / "kelvane_core" / "libdemo_render.so"))
    assert native.kelvane_demo_answer() == 42


def test_the_same_sources_build_the_same_archive(small_demo, tmp_path):
    path, sha = small_demo
    assert demo_app.build_archive(tmp_path / "again.tar.zst", filler_mb=1) == sha


BIG_FILLER = r"""
import json, re, sys
from pathlib import Path
sys.path.insert(0, sys.argv[2])
from devserver import demo_app
sha = demo_app.build_archive(Path(sys.argv[1]), filler_mb=257)
# The peak of this program's own memory (ru_maxrss would also count the
# parent's memory at the fork).
peak = re.search(r"VmHWM:\s*(\d+) kB", Path("/proc/self/status").read_text())
print(json.dumps([sha, int(peak.group(1))]))
"""


def test_a_filler_above_256_mib_is_built_in_little_memory(tmp_path):
    path = tmp_path / "big.tar.zst"
    child = subprocess.run([sys.executable, "-c", BIG_FILLER, str(path), str(TOOLS)], env=subprocess_env(),
                           capture_output=True, text=True, timeout=600)
    try:
        assert child.returncode == 0, child.stderr
        sha, peak_kib = json.loads(child.stdout)
        assert peak_kib < 128 * 1024
        digest = hashlib.sha256()
        with open(path, "rb") as archive:
            while block := archive.read(1 << 20):
                digest.update(block)
        assert digest.hexdigest() == sha
    finally:
        path.unlink(missing_ok=True)
    # Made 1 MiB at a time, the filler is what one randbytes call would give.
    assert b"".join(demo_app.filler_chunks(3)) == random.Random(3).randbytes(3 * 1048576)


def test_cached_archive_is_built_once(tmp_path):
    first = demo_app.cached_archive(tmp_path, filler_mb=1)
    stamp = first.stat().st_mtime_ns
    assert demo_app.cached_archive(tmp_path, filler_mb=1) == first
    assert first.stat().st_mtime_ns == stamp


def test_releases_of_the_config_are_offered_once_listening(small_demo):
    path, sha = small_demo
    config = load_config(lifetime=60)
    config.releases.append(ReleaseSpec("2.4.0", path))
    with DevServer(config) as server:
        url = server.url(f"/api/v1/app/versions?platform={settings.app_platform()}&launcher=1")
        with urllib.request.urlopen(url, timeout=10) as answer:
            assert json.load(answer)["current"] == {"version": "2.4.0", "sha256": sha}


def test_download_rate_paces_the_archive(tmp_path):
    data = bytes(range(256)) * 2048  # 512 KiB
    with DevServer(lifetime=60, download_rate=1024 * 1024) as server:
        link = server.add_file("paced.bin", data)
        started = time.monotonic()
        with urllib.request.urlopen(link, timeout=10) as answer:
            body = answer.read()
        elapsed = time.monotonic() - started
    assert body == data
    assert 0.4 <= elapsed < 5


def test_command_line_offers_the_demo_app_and_writes_its_url(tmp_path):
    ready = tmp_path / "url"
    env = {"PYTHONPATH": str(TOOLS), "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen([sys.executable, "-m", "devserver", "--demo-app", "--cache", str(tmp_path / "cache"),
                             "--ready-file", str(ready), "--lifetime", "60"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not ready.exists():
            assert proc.poll() is None, proc.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.05)
        base = ready.read_text().strip()
        url = f"{base}api/v1/app/versions?platform={settings.app_platform()}&launcher=1"
        with urllib.request.urlopen(url, timeout=10) as answer:
            current = json.load(answer)["current"]
        assert current["version"] == demo_app.DEMO_VERSION
        archive = next((tmp_path / "cache").glob("*.tar.zst"))
        assert archive.stat().st_size > 20 * 1048576
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_command_line_stops_the_server_when_its_url_cannot_be_written(tmp_path):
    # The ready file's folder is missing: the command fails, and the server it
    # started is stopped on the way out (its scratch folder is gone with it).
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = {"PYTHONPATH": str(TOOLS), "PATH": "/usr/bin:/bin", "TMPDIR": str(scratch)}
    done = subprocess.run([sys.executable, "-m", "devserver", "--ready-file", str(tmp_path / "missing" / "url"),
                           "--lifetime", "60"], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0 and "FileNotFoundError" in done.stderr, done.stderr
    assert list(scratch.iterdir()) == []
