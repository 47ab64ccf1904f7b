"""Runs the development installer server on 127.0.0.1 until it is stopped
(Ctrl-C) or its lifetime ends.

    PYTHONPATH=tools python3 -m devserver [--port N] [--email E] [--api-key K]
                                          [--release VERSION=FILE] [--lifetime S]
    python3 tools/devserver ...           (the same)

--demo-app offers the demo app (built on first use, kept in --cache) as the
current version for this launcher; --rate paces the downloads, e.g. --rate 4
for 4 MiB/s. --ready-file names a file to which the base URL is written once
the server listens (for scripts that start it on any free port).
"""

from __future__ import annotations

import argparse
import logging
import sys
import tempfile
from pathlib import Path

if __package__ in (None, ""):
    # Run as `python3 tools/devserver`: make the package importable by name.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    __package__ = "devserver"

from devserver.config import ReleaseSpec, load_config  # noqa: E402
from devserver.server import DevServer  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="devserver", description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="JSON config file (default: demo.json beside the server)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port)")
    parser.add_argument("--email", help="e-mail address of the demo account")
    parser.add_argument("--api-key", help="API key of the demo account")
    parser.add_argument("--access-ttl", type=float, help="lifetime of access tokens in seconds")
    parser.add_argument("--release", action="append", default=[], metavar="VERSION=FILE",
                        help="offer FILE as app VERSION (repeatable)")
    parser.add_argument("--platform", help="platform of the --release archives (default: any)")
    parser.add_argument("--demo-app", action="store_true", help="offer the demo app as the current version")
    parser.add_argument("--cache", default=None, help="folder for the built demo app (default: a folder in /tmp)")
    parser.add_argument("--rate", type=float, default=None, metavar="MIB_PER_S",
                        help="pace of archive downloads in MiB/s (default: unpaced)")
    parser.add_argument("--ready-file", default=None, help="write the base URL to this file once listening")
    parser.add_argument("--lifetime", type=float, default=3600.0, help="stop after this many seconds")
    parser.add_argument("-v", "--verbose", action="store_true")
    args = parser.parse_args(argv)

    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO, format="%(message)s")
    if args.rate is not None and args.rate <= 0:
        parser.error("--rate must be above 0")
    config = load_config(args.config, email=args.email, api_key=args.api_key, port=args.port,
                         access_ttl=args.access_ttl, lifetime=args.lifetime,
                         download_rate=args.rate * 1048576 if args.rate else None)
    if args.demo_app:
        from devserver.demo_app import DEMO_VERSION, cached_archive

        cache = Path(args.cache) if args.cache else Path(tempfile.gettempdir()) / "kelvane-devserver-cache"
        config.releases.append(ReleaseSpec(DEMO_VERSION, cached_archive(cache), args.platform))
    for item in args.release:
        version, sep, file = item.partition("=")
        if not sep or not version or not file:
            parser.error(f"--release wants VERSION=FILE, not {item!r}")
        config.releases.append(ReleaseSpec(version, Path(file).resolve(), args.platform))
    server = DevServer(config)
    # Stopped on every way out: its serving thread starts a thread for each
    # request, and no thread may be started by one that is not the main
    # thread as the interpreter ends.
    try:
        server.start()
        print(f"installer server: {server.base_url} (account {config.email})", flush=True)
        if args.ready_file:
            ready = Path(args.ready_file)
            partial = ready.with_name(ready.name + ".tmp")
            partial.write_text(server.base_url + "\n", encoding="utf-8")
            partial.replace(ready)
        server.serve_until_stopped()
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
