"""Settings of the development installer server.

The demo account and the token lifetimes come from a JSON file (demo.json
beside this module by default); the environment and the command line may
override the account, so the API key is never a constant of the handler code.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from pathlib import Path

DEFAULT_CONFIG = Path(__file__).with_name("demo.json")
EMAIL_ENV = "KELVANE_DEVSERVER_EMAIL"
API_KEY_ENV = "KELVANE_DEVSERVER_API_KEY"
CONFIG_ENV = "KELVANE_DEVSERVER_CONFIG"


@dataclass(frozen=True)
class ReleaseSpec:
    """One app archive that the server offers, as named in the config."""

    version: str
    file: Path
    platform: str | None = None
    launcher: int = 1


@dataclass
class Config:
    email: str
    api_key: str = field(repr=False)
    port: int = 0
    # Lifetime of an access token in seconds (the "expires_in" of the answers).
    access_ttl: float = 3600.0
    # How long an app download link stays valid, in seconds.
    link_ttl: float = 3600.0
    # The server stops by itself after this many seconds (None: never).
    lifetime: float | None = None
    # Pace of archive downloads in bytes per second (None: as fast as the
    # loopback goes), so a download lasts as long as it would on a real line.
    # A change applies to downloads under way from their next slice.
    download_rate: float | None = None
    releases: list[ReleaseSpec] = field(default_factory=list)


def load_config(path: str | os.PathLike | None = None, env: dict | None = None, **overrides) -> Config:
    """The config file (default: $KELVANE_DEVSERVER_CONFIG, else demo.json),
    then the environment, then `overrides` (values that are None are ignored)."""
    env = os.environ if env is None else env
    path = Path(path or env.get(CONFIG_ENV) or DEFAULT_CONFIG)
    raw = json.loads(path.read_text(encoding="utf-8"))
    if not isinstance(raw, dict):
        raise ValueError(f"{path}: the config must be a JSON object")
    releases = [
        ReleaseSpec(
            version=str(r["version"]),
            file=(path.parent / r["file"]).resolve(),
            platform=r.get("platform"),
            launcher=int(r.get("launcher", 1)),
        )
        for r in raw.get("releases", [])
    ]
    values = {
        "email": env.get(EMAIL_ENV) or raw["email"],
        "api_key": env.get(API_KEY_ENV) or raw["api_key"],
        "access_ttl": float(raw.get("access_ttl", 3600.0)),
        "link_ttl": float(raw.get("link_ttl", 3600.0)),
        "releases": releases,
    }
    values.update({k: v for k, v in overrides.items() if v is not None})
    if not values["email"] or not values["api_key"]:
        raise ValueError("the demo account needs an e-mail address and an API key")
    return Config(**values)
