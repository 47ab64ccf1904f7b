"""The installer server link: `current()` hands out the process's one client.

The client is built on first use from the settings module's URL set, API name
and version, with the system credential store (KeyringKeyStore) for its
refresh token, so that a sign-in survives a restart.
"""

from __future__ import annotations

import threading

_lock = threading.Lock()
_client = None


def current():
    """The process's one InstallerServerApi, built on first use."""
    global _client
    with _lock:
        if _client is None:
            from kelvane import settings
            from kelvane.launcher_core import credential_store
            from kelvane.launcher_core.server_link import installer_client

            _client = installer_client.InstallerServerApi(
                settings.server_urls(),
                credential_store.KeyringKeyStore(),
                api_name=settings.KELVANE_API_NAME,
                user_agent=f"{settings.APPLICATION_NAME}/{settings.APP_VERSION}",
            )
        return _client
