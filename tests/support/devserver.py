"""The development installer server (tools/devserver) as a pytest fixture.

    from support.devserver import devserver  # noqa: F401  (fixture)

The fixture starts a fresh server on an ephemeral 127.0.0.1 port for each test
and stops it afterwards; its lifetime bound stops it even if a test hangs.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
if str(TOOLS) not in sys.path:
    sys.path.insert(0, str(TOOLS))

from devserver import DevServer  # noqa: E402

LIFETIME = 300.0


@pytest.fixture
def devserver():
    with DevServer(lifetime=LIFETIME) as server:
        yield server


def server_urls(server):
    """The kelvane.settings URL set of a server below its root (the
    development server or the scripted one)."""
    from kelvane import settings

    return settings.ServerUrls.under(server.url("/"))
