"""The development installer server (loopback only).

In a test:

    with DevServer(lifetime=300) as server:
        urls = ServerUrls.under(server.base_url)
        release = server.add_release("1.2.0", b"...")

From a shell: ``PYTHONPATH=tools python3 -m devserver --port 8765``.
"""

from .config import Config, ReleaseSpec, load_config
from .server import (DOWNLOAD_PREFIX, LINK_PATH, LOGOUT_PATH, TOKEN_PATH, VERSIONS_PATH, Account, DevServer,
                     Faults, Release, Seen)

__all__ = [
    "Account", "Config", "DevServer", "Faults", "Release", "ReleaseSpec", "Seen", "load_config",
    "TOKEN_PATH", "LOGOUT_PATH", "VERSIONS_PATH", "LINK_PATH", "DOWNLOAD_PREFIX",
]
