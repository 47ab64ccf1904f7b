"""A loopback installer server for development, tests and the demo.

It speaks the launcher's installer protocol: the password and refresh-token
grants with rotating refresh tokens, logout, the app versions query, the
app-link request, and ranged archive downloads with ETag and If-Range. Fault
switches let tests break the downloads in the ways a real network or a
misbehaving server does.

It listens on 127.0.0.1 only. Everything is kept in memory and lost when the
server stops.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import logging
import os
import re
import secrets
import shutil
import socket
import tempfile
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, unquote, urlsplit

from .config import Config, load_config

LOG = logging.getLogger("devserver")

HOST = "127.0.0.1"
# The URL layout of the installer server below its base URL (the same layout
# that kelvane.settings.ServerUrls.under builds).
TOKEN_PATH = "/api/v1/token"
LOGOUT_PATH = "/api/v1/logout"
VERSIONS_PATH = "/api/v1/app/versions"
LINK_PATH = "/api/v1/app/link"
DOWNLOAD_PREFIX = "/download/"

MAX_REQUEST_BODY = 65536
CHUNK = 1 << 20
_RANGE = re.compile(r"bytes=([0-9]*)-([0-9]*)")


# ---------------------------------------------------------------------------
# State


@dataclass
class Account:
    email: str
    api_key: str = field(repr=False)
    revoked: bool = False
    banned: bool = False


@dataclass
class _Access:
    email: str
    family: int
    expires: float


@dataclass
class _Refresh:
    email: str
    family: int
    used: bool = False


@dataclass
class Release:
    """An app archive that the server offers."""

    version: str
    name: str
    path: Path
    sha256: str
    size: int
    platform: str | None = None
    launcher: int = 1


@dataclass
class Seen:
    """One request as the server received it (for tests)."""

    method: str
    path: str
    query: dict[str, list[str]]
    headers: dict[str, str]
    body: bytes


@dataclass
class Faults:
    """Download fault switches. Each count applies to that many of the next
    archive requests; `cut_after` holds one entry per request: the number of
    body bytes sent before the connection is cut."""

    cut_after: list[int] = field(default_factory=list)
    ignore_range: int = 0
    misplace_range: int = 0
    # Offset of a misplaced 206 answer relative to the asked start.
    misplace_by: int = -100
    answer_416: int = 0
    content_encoding: int = 0
    # Every archive request sees a new ETag (the file "changes" each time).
    new_etag_each_request: bool = False
    # A hostile server: archive answers announce this Content-Length text
    # instead of the true one, send the body and close the connection.
    announced_length: str | None = None


@dataclass
class _Failure:
    path: str
    status: int
    body: bytes
    headers: dict[str, str]
    times: int


class DevServer:
    """The server. Use as a context manager, or start() and stop()."""

    def __init__(self, config: Config | None = None, **overrides) -> None:
        self.config = config or load_config(**overrides)
        self.lock = threading.RLock()
        self.accounts: dict[str, Account] = {}
        self.add_account(self.config.email, self.config.api_key)
        self.faults = Faults()
        self.requests: list[Seen] = []
        self.installs: dict[str, dict] = {}
        self._access: dict[str, _Access] = {}
        self._refresh: dict[str, _Refresh] = {}
        self._families = 0
        self._files: dict[str, tuple[Path, int]] = {}  # name -> (path, ETag generation)
        self.releases: list[Release] = []
        self._failures: list[_Failure] = []
        # A slow server: path -> seconds that its answers wait before they go
        # out (cut short when the server stops).
        self.delays: dict[str, float] = {}
        self._stopping = threading.Event()
        self._secret = secrets.token_bytes(32)
        self._scratch = Path(tempfile.mkdtemp(prefix="kelvane-devserver-"))
        self._httpd: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self._timer: threading.Timer | None = None

    # -- life ---------------------------------------------------------------

    def start(self) -> "DevServer":
        self._stopping.clear()
        httpd = _HTTPServer((HOST, self.config.port), _Handler)
        httpd.devserver = self
        self._httpd = httpd
        self._thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="devserver", daemon=True)
        self._thread.start()
        # Added once listening: adding a file hands out a link, which names the port.
        for spec in self.config.releases:
            self.add_release(spec.version, path=spec.file, platform=spec.platform, launcher=spec.launcher)
        if self.config.lifetime:
            self._timer = threading.Timer(self.config.lifetime, self.stop)
            self._timer.daemon = True
            self._timer.start()
        LOG.info("installer server at %s", self.base_url)
        return self

    def stop(self) -> None:
        self._stopping.set()
        httpd, self._httpd = self._httpd, None
        if self._timer and threading.current_thread() is not self._timer:
            self._timer.cancel()
        if httpd is not None:
            httpd.shutdown()
            httpd.server_close()
            httpd.drop_connections()
        if self._thread and threading.current_thread() is not self._thread:
            self._thread.join(timeout=5)
        shutil.rmtree(self._scratch, ignore_errors=True)

    def serve_until_stopped(self) -> None:
        if self._thread:
            self._thread.join()

    def __enter__(self) -> "DevServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        assert self._httpd is not None, "the server is not running"
        return self._httpd.server_address[1]

    @property
    def base_url(self) -> str:
        return f"http://{HOST}:{self.port}/"

    def url(self, path: str) -> str:
        return self.base_url + path.lstrip("/")

    @property
    def archive_prefix(self) -> str:
        """The text with which every download link begins."""
        return self.url(DOWNLOAD_PREFIX)

    # -- accounts and tokens ----------------------------------------------

    def add_account(self, email: str, api_key: str) -> Account:
        with self.lock:
            account = Account(email, api_key)
            self.accounts[email.strip().lower()] = account
            return account

    def expire_access_tokens(self) -> None:
        """Every access token handed out so far is refused from now on."""
        with self.lock:
            for access in self._access.values():
                access.expires = 0.0

    def access_tokens(self) -> list[str]:
        with self.lock:
            return list(self._access)

    def _issue(self, email: str, family: int) -> dict:
        access, refresh = secrets.token_urlsafe(24), secrets.token_urlsafe(32)
        self._access[access] = _Access(email, family, time.monotonic() + self.config.access_ttl)
        self._refresh[refresh] = _Refresh(email, family)
        return {
            "access_token": access,
            "token_type": "bearer",
            "expires_in": self.config.access_ttl,
            "refresh_token": refresh,
            "user": {"email": email},
        }

    def _revoke_family(self, family: int) -> None:
        self._access = {k: v for k, v in self._access.items() if v.family != family}
        self._refresh = {k: v for k, v in self._refresh.items() if v.family != family}

    def _bearer(self, headers) -> _Access | None:
        value = headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        with self.lock:
            access = self._access.get(value[len("Bearer "):])
            if access is None or access.expires <= time.monotonic():
                return None
            return access

    # -- files and releases -------------------------------------------------

    def add_file(self, name: str, data: bytes | None = None, *, path: str | os.PathLike | None = None) -> str:
        """Serves `data` (or the file at `path`) as /download/<name>; returns a
        signed link to it."""
        if "/" in name or name in ("", ".", ".."):
            raise ValueError(f"bad file name {name!r}")
        if (data is None) == (path is None):
            raise ValueError("give either data or path")
        if data is not None:
            target = self._scratch / name
            target.write_bytes(data)
            path = target
        with self.lock:
            generation = self._files.get(name, (None, 0))[1] + 1
            self._files[name] = (Path(path), generation)
        return self.link_for(name)

    def add_release(self, version: str, data: bytes | None = None, *, path=None, platform: str | None = None,
                    launcher: int = 1, name: str | None = None) -> Release:
        name = name or f"kelvane-app-{version}{'-' + platform if platform else ''}.tar.zst"
        self.add_file(name, data, path=path)
        file_path = self._files[name][0]
        digest = hashlib.sha256()
        with open(file_path, "rb") as f:
            while chunk := f.read(CHUNK):
                digest.update(chunk)
        release = Release(version, name, file_path, digest.hexdigest(), file_path.stat().st_size, platform, launcher)
        with self.lock:
            self.releases = [r for r in self.releases if (r.version, r.platform) != (version, platform)]
            self.releases.append(release)
        return release

    def change_etag(self, name: str) -> None:
        with self.lock:
            path, generation = self._files[name]
            self._files[name] = (path, generation + 1)

    def etag(self, name: str) -> str:
        with self.lock:
            path, generation = self._files[name]
        return f'"{name}-{generation}"'

    def link_for(self, name: str, ttl: float | None = None) -> str:
        expires = int(time.time() + (self.config.link_ttl if ttl is None else ttl))
        return f"{self.archive_prefix}{quote(name)}?expires={expires}&sig={self._sign(name, expires)}"

    def _sign(self, name: str, expires: int) -> str:
        return hmac.new(self._secret, f"{name}\n{expires}".encode(), hashlib.sha256).hexdigest()

    # -- scripted failures ----------------------------------------------------

    def fail(self, path: str, status: int, body: dict | bytes | None = None, headers: dict | None = None,
             times: int = 1) -> None:
        """The next `times` requests whose path starts with `path` are answered
        with `status` (and a JSON error body made from `body` when it is a dict)."""
        if isinstance(body, dict):
            raw = json.dumps(body).encode()
            headers = {"Content-Type": "application/json", **(headers or {})}
        else:
            raw = body or b""
        with self.lock:
            self._failures.append(_Failure("/" + path.lstrip("/"), status, raw, dict(headers or {}), times))

    def _take_failure(self, path: str) -> _Failure | None:
        with self.lock:
            for failure in self._failures:
                if path.startswith(failure.path):
                    failure.times -= 1
                    if failure.times <= 0:
                        self._failures.remove(failure)
                    return failure
        return None

    def _take(self, name: str) -> bool:
        with self.lock:
            left = getattr(self.faults, name)
            if left > 0:
                setattr(self.faults, name, left - 1)
                return True
            return False

    def _take_cut(self) -> int | None:
        with self.lock:
            return self.faults.cut_after.pop(0) if self.faults.cut_after else None

    def requests_to(self, path: str) -> list[Seen]:
        with self.lock:
            return [r for r in self.requests if r.path == "/" + path.lstrip("/")]


class _HTTPServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    devserver: DevServer

    def __init__(self, *args) -> None:
        super().__init__(*args)
        self.open_connections: set[socket.socket] = set()
        self.connections_lock = threading.Lock()

    def handle_error(self, request, client_address) -> None:
        # A client that goes away mid-answer (a cancelled or cut download) is
        # routine here, not worth a traceback on stderr.
        LOG.debug("connection from %s ended with an error", client_address, exc_info=True)

    def drop_connections(self) -> None:
        """Ends the kept-alive connections too: a stopped server answers nobody."""
        with self.connections_lock:
            for conn in self.open_connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class _Answer(Exception):
    """An error answer, raised by a handler step."""

    def __init__(self, status: int, code: str, message: str = "", headers: dict | None = None) -> None:
        super().__init__(code)
        self.status, self.code, self.message, self.headers = status, code, message, headers or {}


def _utc_text(moment: datetime) -> str:
    return moment.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelvaneDevServer/1"
    # A stalled client must not keep a handler thread forever.
    timeout = 60

    def setup(self) -> None:
        super().setup()
        with self.server.connections_lock:
            self.server.open_connections.add(self.connection)

    def finish(self) -> None:
        with self.server.connections_lock:
            self.server.open_connections.discard(self.connection)
        super().finish()

    @property
    def dev(self) -> DevServer:
        return self.server.devserver  # type: ignore[attr-defined]

    # Paths may carry signed queries: log the path alone.
    def log_message(self, format: str, *args) -> None:
        LOG.debug("%s %s", self.address_string(), format % args)

    def log_request(self, code="-", size="-") -> None:
        LOG.debug("%s %s -> %s", self.command, urlsplit(self.path).path, code)

    def do_GET(self) -> None:
        self._dispatch()

    def do_HEAD(self) -> None:
        self._dispatch()

    def do_POST(self) -> None:
        self._dispatch()

    def _dispatch(self) -> None:
        parts = urlsplit(self.path)
        path, query = parts.path, parse_qs(parts.query, keep_blank_values=True)
        try:
            body = self._read_body()
        except _Answer as answer:
            self.close_connection = True
            self._send_error(answer)
            return
        with self.dev.lock:
            self.dev.requests.append(Seen(self.command, path, query, dict(self.headers.items()), body))
        with self.dev.lock:
            delay = self.dev.delays.get(path, 0.0)
        if delay:
            self.dev._stopping.wait(delay)
        failure = self.dev._take_failure(path)
        if failure is not None:
            self._send(failure.status, failure.body, failure.headers)
            return
        routes = {
            ("POST", TOKEN_PATH): self._token,
            ("POST", LOGOUT_PATH): self._logout,
            ("GET", VERSIONS_PATH): self._versions,
            ("POST", LINK_PATH): self._link,
        }
        try:
            if path.startswith(DOWNLOAD_PREFIX) and self.command in ("GET", "HEAD"):
                self._download(path[len(DOWNLOAD_PREFIX):], query)
                return
            route = routes.get((self.command, path))
            if route is None:
                if any(p == path for _, p in routes):
                    raise _Answer(405, "invalid_request", "method not allowed")
                raise _Answer(404, "not_found", "no such endpoint")
            route(query, body)
        except _Answer as answer:
            self._send_error(answer)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    # -- plumbing ------------------------------------------------------------

    def _read_body(self) -> bytes:
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            raise _Answer(411, "invalid_request", "a Content-Length is required")
        length = self.headers.get("Content-Length", "0").strip() or "0"
        if not length.isdigit():
            raise _Answer(400, "invalid_request", "bad Content-Length")
        if int(length) > MAX_REQUEST_BODY:
            raise _Answer(413, "request_too_large", "request body too large")
        return self.rfile.read(int(length))

    def _send(self, status: int, body: bytes = b"", headers: dict | None = None) -> None:
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def _send_json(self, value, status: int = 200, headers: dict | None = None) -> None:
        self._send(status, json.dumps(value).encode(), {"Content-Type": "application/json", **(headers or {})})

    def _send_error(self, answer: _Answer) -> None:
        body = {"error": answer.code}
        if answer.message:
            body["msg"] = answer.message
        self._send_json(body, answer.status, answer.headers)

    def _json_body(self, body: bytes) -> dict:
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise _Answer(400, "invalid_request", "the body is not JSON") from None
        if not isinstance(value, dict):
            raise _Answer(400, "invalid_request", "the body is not a JSON object")
        return value

    def _signed_in(self) -> _Access:
        access = self.dev._bearer(self.headers)
        if access is None:
            raise _Answer(401, "unauthorized", "a valid access token is required",
                          {"WWW-Authenticate": 'Bearer error="invalid_token"'})
        return access

    # -- endpoints -----------------------------------------------------------

    def _token(self, query, body: bytes) -> None:
        grant = (query.get("grant_type") or [""])[0]
        data = self._json_body(body)
        dev = self.dev
        if grant == "password":
            email, key = data.get("email"), data.get("password")
            if not isinstance(email, str) or not isinstance(key, str):
                raise _Answer(400, "invalid_request", "email and password are required")
            with dev.lock:
                account = dev.accounts.get(email.strip().lower())
                if account is None or not hmac.compare_digest(account.api_key.encode(), key.encode()):
                    raise _Answer(401, "invalid_credentials", "unknown e-mail address or API key")
                self._check_account(account)
                dev._families += 1
                answer = dev._issue(account.email, dev._families)
        elif grant == "refresh_token":
            token = data.get("refresh_token")
            if not isinstance(token, str) or not token:
                raise _Answer(400, "invalid_request", "refresh_token is required")
            with dev.lock:
                refresh = dev._refresh.get(token)
                if refresh is None:
                    raise _Answer(401, "unauthorized", "unknown refresh token")
                if refresh.used:
                    raise _Answer(401, "refresh_token_already_used", "this refresh token was used before")
                account = dev.accounts.get(refresh.email.lower())
                if account is None:
                    raise _Answer(401, "unauthorized", "the account is gone")
                self._check_account(account)
                refresh.used = True
                answer = dev._issue(refresh.email, refresh.family)
        else:
            raise _Answer(400, "invalid_request", "grant_type must be password or refresh_token")
        self._send_json(answer, headers={"Cache-Control": "no-store"})

    @staticmethod
    def _check_account(account: Account) -> None:
        if account.revoked:
            raise _Answer(401, "account_revoked", "this account was revoked")
        if account.banned:
            raise _Answer(403, "user_banned", "this account is banned")

    def _logout(self, query, body: bytes) -> None:
        access = self._signed_in()
        with self.dev.lock:
            self.dev._revoke_family(access.family)
        self._send(204)

    def _versions(self, query, body: bytes) -> None:
        platform = (query.get("platform") or [None])[0]
        launcher = (query.get("launcher") or [""])[0]
        if not platform or not launcher.isdigit():
            raise _Answer(400, "invalid_request", "platform and launcher are required")
        launcher_number = int(launcher)
        with self.dev.lock:
            fitting = [r for r in self.dev.releases if r.platform in (None, platform)]
        current = next((r for r in reversed(fitting) if r.launcher == launcher_number), None)
        newer = next((r for r in reversed(fitting) if r.launcher > launcher_number), None)

        def entry(release: Release | None):
            return None if release is None else {"version": release.version, "sha256": release.sha256}

        self._send_json({"current": entry(current), "newer": entry(newer)})

    def _link(self, query, body: bytes) -> None:
        self._signed_in()
        data = self._json_body(body)
        install_id = data.get("install_id")
        version, platform = data.get("app_version"), data.get("platform")
        want_link = data.get("want_link", False)
        if not isinstance(install_id, str) or not install_id:
            raise _Answer(400, "invalid_request", "install_id is required")
        if (version is None) != (platform is None) or (want_link and version is None):
            raise _Answer(400, "invalid_request", "app_version and platform go together")
        if version is not None and not (isinstance(version, str) and isinstance(platform, str)):
            raise _Answer(400, "invalid_request", "app_version and platform are texts")
        if want_link not in (True, False):
            raise _Answer(400, "invalid_request", "want_link is a boolean")
        dev = self.dev
        with dev.lock:
            dev.installs[install_id] = {"app_version": version, "platform": platform}
            release = next((r for r in reversed(dev.releases)
                            if r.version == version and r.platform in (None, platform)), None)
        answer: dict = {"install_id": install_id}
        if want_link:
            if release is None:
                answer["app"] = None
            else:
                expires = datetime.now(timezone.utc) + timedelta(seconds=dev.config.link_ttl)
                answer["app"] = {
                    "version": release.version,
                    "sha256": release.sha256,
                    "url": dev.link_for(release.name, dev.config.link_ttl),
                    "expires_at": _utc_text(expires),
                    "size": release.size,
                }
        self._send_json(answer)

    # -- downloads -----------------------------------------------------------

    def _download(self, name: str, query) -> None:
        dev = self.dev
        name = unquote(name)
        with dev.lock:
            entry = dev._files.get(name)
        if entry is None:
            raise _Answer(404, "not_found", "no such file")
        expires, sig = (query.get("expires") or [""])[0], (query.get("sig") or [""])[0]
        if not expires.isdigit() or not hmac.compare_digest(sig.encode(), dev._sign(name, int(expires)).encode()):
            raise _Answer(403, "invalid_link", "the link is not valid")
        if int(expires) < time.time():
            raise _Answer(403, "link_expired", "the link has expired")
        if dev.faults.new_etag_each_request:
            dev.change_etag(name)
        path = entry[0]
        etag = dev.etag(name)
        size = path.stat().st_size
        if dev._take("answer_416"):
            raise _Answer(416, "range_not_satisfiable", headers={"Content-Range": f"bytes */{size}"})

        wanted = self._wanted_range(size, etag)
        if wanted == "unsatisfiable":
            raise _Answer(416, "range_not_satisfiable", headers={"Content-Range": f"bytes */{size}"})
        headers = {"Content-Type": "application/octet-stream", "Accept-Ranges": "bytes", "ETag": etag}
        if dev._take("content_encoding"):
            headers["Content-Encoding"] = "gzip"
        if wanted is None:
            status, start, end = 200, 0, size - 1
        else:
            status, (start, end) = 206, wanted
            if dev._take("misplace_range"):
                moved = min(max(start + dev.faults.misplace_by, 0), size - 1)
                if moved == start:
                    moved = start + 1 if start + 1 < size else max(start - 1, 0)
                start, end = moved, size - 1
            headers["Content-Range"] = f"bytes {start}-{end}/{size}"
        length = max(end - start + 1, 0)
        cut = dev._take_cut()
        announced = dev.faults.announced_length
        if announced is not None:
            self.close_connection = True
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Content-Length", str(length) if announced is None else announced)
        self.end_headers()
        if self.command == "HEAD" or length == 0:
            return
        rate = dev.config.download_rate
        with open(path, "rb") as f:
            if cut is None and not rate:
                self.wfile.flush()
                self.connection.sendfile(f, offset=start, count=length)
                return
            f.seek(start)
            left = length if cut is None else min(cut, length)
            self._send_paced(f, left, rate)
            if cut is None:
                return
        # Cut the connection in the middle of the body: the client sees fewer
        # bytes than Content-Length promised.
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _send_paced(self, f, left: int, rate: float | None) -> None:
        """Sends `left` bytes of `f`; with a rate, in slices timed against a
        clock started here, so that slow writes do not add up to a lower pace.
        The configured rate is read again after every slice: a test may hold
        a download back and then let it run (the clock restarts)."""
        piece = CHUNK if not rate else max(4096, min(CHUNK, int(rate / 20)))
        began, sent = time.monotonic(), 0
        while left > 0:
            chunk = f.read(min(piece, left))
            if not chunk:
                break
            self.wfile.write(chunk)
            left -= len(chunk)
            sent += len(chunk)
            current = self.dev.config.download_rate
            if current != rate:
                rate, began, sent = current, time.monotonic(), 0
            if rate:
                ahead = began + sent / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)

    def _wanted_range(self, size: int, etag: str):
        """(start, end) of a satisfiable single range, None for the whole file,
        or "unsatisfiable"."""
        value = self.headers.get("Range")
        if value is None or self.dev._take("ignore_range"):
            return None
        if_range = self.headers.get("If-Range")
        # Strong comparison only; a date never matches (no Last-Modified is sent).
        if if_range is not None and if_range.strip() != etag:
            return None
        match = _RANGE.fullmatch(value.strip())
        if not match or match.group(1) == match.group(2) == "":
            return None  # not a single byte range we understand: answer the whole file
        first, last = match.groups()
        if first == "":
            suffix = int(last)
            if suffix == 0:
                return "unsatisfiable"
            return max(size - suffix, 0), size - 1
        start = int(first)
        if last and int(last) < start:
            return None  # an invalid range is ignored
        if start >= size:
            return "unsatisfiable"
        return start, min(int(last), size - 1) if last else size - 1

