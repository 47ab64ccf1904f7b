"""The development bundle: identifier, Info.plist, start script and launch."""

from __future__ import annotations

import json
import os
import plistlib
import shutil
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from kelvane import settings
from kelvane.gui import dev_bundle

SRC = Path(__file__).resolve().parent.parent / "src"


@pytest.mark.parametrize(
    "name, identifier",
    [
        ("My App 2", "com.my-app-2"),
        ("Straße", "com.strasse"),
        ("A_B", "com.a-b"),
        ("Ångström 2", "com.ngstr-m-2"),
        ("  Sky  Tool  ", "com.sky-tool"),
        ("", "com.app"),
        ("!?. -", "com.app"),
    ],
)
def test_bundle_identifier(name, identifier):
    assert dev_bundle.bundle_identifier(name) == identifier
    assert dev_bundle.bundle_identifier(name=name) == identifier


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("", "''"),
        ("/home/dev/Kelvane_2@x%+=:,.-", "/home/dev/Kelvane_2@x%+=:,.-"),
        ("it's", "'it'\"'\"'s'"),
        ("two words", "'two words'"),
        ("tab\there", "'tab\there'"),
        ("Ångström", "'Ångström'"),
        ("$HOME;`x`", "'$HOME;`x`'"),
    ],
)
def test_shell_quoting(text, quoted):
    assert dev_bundle._shell_quote(text) == quoted
    # What the shell reads back is the text itself.
    echoed = subprocess.run(["/bin/sh", "-c", f"printf %s {quoted}"], capture_output=True, check=True)
    assert echoed.stdout.decode() == text


def write_fake_run_tool(folder: Path, record: Path) -> Path:
    """A run tool that records its working folder, the bundle variable and its arguments."""
    tool = folder / "uv"
    tool.write_text(
        f"#!{sys.executable}\n"
        "import json, os, sys\n"
        f"with open({str(record)!r}, 'w') as f:\n"
        "    json.dump({'cwd': os.getcwd(), 'inside': os.environ.get('KELVANE_INSIDE_BUNDLE'),"
        " 'argv': sys.argv[1:]}, f)\n"
    )
    tool.chmod(0o755)
    return tool


def test_build_writes_plist_and_script_that_runs_the_entry(tmp_path):
    root = tmp_path / "it's a project"
    root.mkdir()
    (tmp_path / "link").symlink_to(root)
    tools = tmp_path / "tools dir"
    tools.mkdir()
    record = tmp_path / "record.json"
    tool = write_fake_run_tool(tools, record)
    destination = Path(tmp_path / "out" / "Kelvane.app")

    for _ in range(2):  # building twice leaves the second build's two files
        result = dev_bundle.build_development_bundle(
            project_root=tmp_path / "link", destination=destination, run_tool_executable=str(tool)
        )
        assert result is destination

    files = sorted(p.relative_to(destination).as_posix() for p in destination.rglob("*"))
    assert files == ["Contents", "Contents/Info.plist", "Contents/MacOS", "Contents/MacOS/launcher"]
    raw = (destination / "Contents" / "Info.plist").read_bytes()
    assert raw.startswith(b'<?xml version="1.0" encoding="UTF-8"?>')
    plist = plistlib.loads(raw)
    assert plist == {
        "CFBundleDisplayName": settings.APP_NAME,
        "CFBundleExecutable": "launcher",
        "CFBundleIdentifier": dev_bundle.bundle_identifier(settings.APP_NAME),
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": settings.APP_NAME,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": settings.APP_VERSION,
        "NSHighResolutionCapable": True,
    }
    assert list(plistlib.loads(raw, dict_type=dict)) == sorted(plist)

    script = destination / "Contents" / "MacOS" / "launcher"
    lines = script.read_text(encoding="utf-8").split("\n")
    assert lines[0] == "#!/bin/sh"
    # The resolved root (the link is followed), quoted because of the blank and quote.
    assert lines[1] == "cd " + dev_bundle._shell_quote(str(root.resolve()))
    assert lines[2] == "export KELVANE_INSIDE_BUNDLE=1"
    assert lines[3].startswith("exec " + dev_bundle._shell_quote(str(tool)) + " ")
    assert lines[3].endswith(' kelvane.gui.demo --foreground "$@"')
    assert lines[4:] == [""]

    args = ["", "two words", "it's", '"quoted"', "Ångström", "$HOME"]
    subprocess.run([str(script), *args], check=True, env={**os.environ, "KELVANE_INSIDE_BUNDLE": "0"})
    seen = json.loads(record.read_text())
    assert seen["cwd"] == str(root.resolve())
    assert seen["inside"] == "1"
    assert seen["argv"] == ["run", "--locked", "--extra", "gui", "python", "-m", "kelvane.gui.demo",
                            "--foreground", *args]


def test_script_gains_only_the_owner_execute_bit(tmp_path):
    destination = tmp_path / "B.app"
    script = destination / "Contents" / "MacOS" / "launcher"
    script.parent.mkdir(parents=True)
    script.write_text("old")
    script.chmod(0o640)
    dev_bundle.build_development_bundle(project_root=tmp_path, destination=destination,
                                        run_tool_executable="uv")
    assert stat.S_IMODE(script.stat().st_mode) == 0o740
    assert "old" not in script.read_text()


def test_build_failure_propagates_as_os_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        dev_bundle.build_development_bundle(project_root=tmp_path, destination=blocker / "B.app",
                                            run_tool_executable="uv")


def fake_checkout(tmp_path: Path) -> Path:
    """A checkout laid out like ours, holding the built module, so that the
    launch writes into it rather than into the real project."""
    root = tmp_path / "checkout"
    gui = root / "src" / "kelvane" / "gui"
    gui.mkdir(parents=True)
    for name in ("__init__.py", "settings.py"):
        shutil.copy(SRC / "kelvane" / name, root / "src" / "kelvane" / name)
    (gui / "__init__.py").write_text("")
    shutil.copy(dev_bundle.__file__, gui / Path(dev_bundle.__file__).name)
    return root


def run_launch(root: Path, path: str, args: list[str], platform: str = "darwin"):
    code = textwrap.dedent(
        f"""
        import json, sys
        sys.platform = {platform!r}
        from kelvane.gui import dev_bundle
        try:
            print(json.dumps(dev_bundle.launch_development_bundle({args!r})))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e), getattr(e, "returncode", None)]))
        """
    )
    env = {**os.environ, "PYTHONPATH": str(root / "src"), "PATH": path}
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def write_fake_open(folder: Path, record: Path, status: int = 0) -> None:
    """An `open` that records its arguments and starts the bundle's script with
    what follows --args, as macOS would."""
    opener = folder / "open"
    opener.write_text(
        f"#!{sys.executable}\n"
        "import json, subprocess, sys\n"
        f"json.dump(sys.argv[1:], open({str(record)!r}, 'w'))\n"
        "args = sys.argv[1:]\n"
        "bundle, rest = args[1], args[args.index('--args') + 1:]\n"
        "subprocess.run([bundle + '/Contents/MacOS/launcher', *rest], check=True)\n"
        f"sys.exit({status})\n"
    )
    opener.chmod(0o755)


def test_launch_builds_in_the_checkout_and_opens_the_bundle(tmp_path):
    root = fake_checkout(tmp_path)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    tool_record, open_record = tmp_path / "tool.json", tmp_path / "open.json"
    write_fake_run_tool(bin_dir, tool_record)
    write_fake_open(bin_dir, open_record)

    assert run_launch(root, str(bin_dir), ["a b", "--x"]) == 0
    bundle = root / "build" / f"{settings.APP_NAME}.app"
    assert json.loads(open_record.read_text()) == ["-n", str(bundle), "--args", "a b", "--x"]
    seen = json.loads(tool_record.read_text())
    assert seen["cwd"] == str(root.resolve())
    assert seen["argv"][-3:] == ["--foreground", "a b", "--x"]

    open_record.unlink()
    assert run_launch(root, str(bin_dir), []) == 0
    assert json.loads(open_record.read_text()) == ["-n", str(bundle), "--args"]


def test_launch_failures(tmp_path):
    root = fake_checkout(tmp_path)
    empty, bin_dir = tmp_path / "empty", tmp_path / "bin"
    empty.mkdir()
    bin_dir.mkdir()
    write_fake_run_tool(bin_dir, tmp_path / "tool.json")

    kind, message, _ = run_launch(root, str(empty), [])
    assert kind == "RuntimeError" and "run tool" in message and "unavailable" in message
    assert not (root / "build").exists()

    # Off macOS the system's own "open" (if any) is never called.
    kind, message, _ = run_launch(root, str(bin_dir), [], platform="linux")
    assert kind == "RuntimeError" and "open" in message
    assert not (root / "build").exists()

    write_fake_open(bin_dir, tmp_path / "open.json", status=3)
    kind, _, status = run_launch(root, str(bin_dir), [])
    assert (kind, status) == ("CalledProcessError", 3)
    assert (root / "build" / f"{settings.APP_NAME}.app" / "Contents" / "Info.plist").exists()
