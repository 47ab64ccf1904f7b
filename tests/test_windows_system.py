import dataclasses
import os
import sys

import pytest

from kelvane import windows_system as ws

windows = pytest.mark.skipif(sys.platform != "win32", reason="kernel32 exists only on Windows")
elsewhere = pytest.mark.skipif(sys.platform == "win32", reason="the layer for systems without kernel32")


def test_filetime_epoch():
    assert ws.FILETIME_UNIX_EPOCH == 116444736000000000


@pytest.mark.parametrize(
    "value, expected",
    [(None, None), (0, None), (5, 5), (-1, 2**64 - 1), (-(2**63), 2**63), (2**64 - 1, 2**64 - 1)],
)
def test_handle_is_pointer_wide(value, expected):
    handle = ws.HANDLE(value)
    assert handle.value == expected
    assert handle == ws.HANDLE(expected)
    with pytest.raises(dataclasses.FrozenInstanceError):
        handle.value = 1


@pytest.mark.parametrize(
    "value, kind",
    [("1", TypeError), (1.0, TypeError), (True, TypeError), (2**64, OverflowError), (-(2**63) - 1, OverflowError)],
)
def test_handle_refuses_other_values(value, kind):
    with pytest.raises(kind):
        ws.HANDLE(value)


@elsewhere
def test_without_kernel32():
    for _ in range(2):  # a failed load keeps nothing: every call tries again
        with pytest.raises(OSError):
            ws.load_kernel32()
    with pytest.raises(OSError):
        ws.has_console()
    with pytest.raises(OSError):
        ws.file_change_time_ns(os.getcwd())
    assert ws.physical_memory() is None
    assert ws.process_memory_counters(os.getpid()) is None
    assert ws.process_memory_counters(2**40) is None  # the missing binding is met first
    for handle in ((), (None,), (ws.HANDLE(-1),), (1234,), ("not a handle",)):
        assert ws.disable_power_throttling(*handle) is None


@windows
def test_kernel32_binding_is_shared():
    assert ws.load_kernel32() is ws.load_kernel32()


@windows
def test_queries_on_windows(tmp_path):
    total, available = ws.physical_memory()
    assert 0 < available <= total
    working_set, private, peak = ws.process_memory_counters(os.getpid())
    assert 0 < working_set <= peak and private > 0
    assert ws.process_memory_counters(0xFFFFFFF0) is None
    with pytest.raises(OverflowError):
        ws.process_memory_counters(2**32)
    assert isinstance(ws.file_change_time_ns(tmp_path), int)  # a folder opens like a file
    with pytest.raises(FileNotFoundError) as info:
        ws.file_change_time_ns(tmp_path / "missing")
    assert info.value.winerror == 2
    ws.disable_power_throttling()
    ws.disable_power_throttling(ws.HANDLE(-1))
