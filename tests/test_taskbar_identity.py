"""The taskbar identity: a no-op here; the HRESULT failure text everywhere."""

from __future__ import annotations

import pytest

from kelvane import settings
from kelvane.gui import taskbar_identity


def test_does_nothing_off_windows(monkeypatch):
    # Not even the settings value is read.
    monkeypatch.delattr(settings, "APPLICATION_NAME")
    assert taskbar_identity.set_taskbar_identity() is None


@pytest.mark.parametrize("result", [0, 1, 0x7FFFFFFF])
def test_zero_or_positive_results_succeed(result):
    assert taskbar_identity._check_hresult(result) is None


@pytest.mark.parametrize(
    "result, digits",
    [(-5, "FFFFFFFB"), (-2147024891, "80070005"), (-2147483648, "80000000"), (-1, "FFFFFFFF")],
)
def test_negative_results_raise_with_the_32_bit_form(result, digits):
    with pytest.raises(OSError) as caught:
        taskbar_identity._check_hresult(result)
    assert type(caught.value) is OSError
    assert caught.value.errno == result
    assert caught.value.strerror == f"Cannot set Windows taskbar identity (HRESULT 0x{digits})."
