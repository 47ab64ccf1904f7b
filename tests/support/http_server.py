"""A scripted loopback HTTP/1.1 server, and its TLS twin, for tests.

The server listens on 127.0.0.1 only, answers every request with the next
scripted `Reply` (or from a handler function), records every request it
reads, and stops by itself when the test ends (use it as a context manager
or through the fixtures below). Connections are kept alive between requests
unless a reply says otherwise.

    from support.http_server import Reply, http_server, https_server, pki

    def test_x(http_server):
        http_server.reply(Reply(200, [("Content-Type", "application/json")], b"{}"))
        url = http_server.url("/v1/thing?x=1")
        ...  # send a request to url
        assert http_server.requests[0].header("user-agent")

`Reply` fields (all optional):
    status, headers (list of (name, value)), body (bytes),
    chunked      send the body with chunked transfer coding;
    pieces       list of bytes written one by one (body is then ignored);
    delay        seconds to wait before the status line;
    piece_delay  seconds to wait before each piece after the first;
    cut_after    close the connection after this many body bytes (the
                 Content-Length still announces the whole body);
    silent       read the request and never answer (the connection stays
                 open until the server stops);
    close        close the connection after the answer;
    raw          bytes written verbatim as the whole answer;
    length       False: no Content-Length (the body ends when the
                 connection closes);
    reason       the reason phrase (default: the registered one).
With no script left the server answers 404.

`Pki` (from `make_pki(folder)` or the session fixture `pki`): a test CA
and a server certificate for 127.0.0.1 and localhost, as PEM files
`ca_cert`, `server_cert`, `server_key`. `ScriptedServer(tls=pki)` serves
HTTPS with it; clients trust it through SSL_CERT_FILE=pki.ca_cert.
"""

from __future__ import annotations

import datetime
import http
import ipaddress
import queue
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable
from urllib.parse import urlsplit

import pytest

# Every test server stops by itself at the latest after this many seconds.
MAX_LIFETIME = 120.0
_HEAD_LIMIT = 64 * 1024


@dataclass
class Reply:
    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=list)
    body: bytes = b""
    chunked: bool = False
    pieces: list[bytes] | None = None
    delay: float = 0.0
    piece_delay: float = 0.0
    cut_after: int | None = None
    silent: bool = False
    close: bool = False
    raw: bytes | None = None
    length: bool = True
    reason: str | None = None  # None: the registered phrase of the status


@dataclass
class RecordedRequest:
    method: str
    target: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes

    @property
    def path(self) -> str:
        return urlsplit(self.target).path

    @property
    def query(self) -> str:
        return urlsplit(self.target).query

    def header(self, name: str, default: str | None = None) -> str | None:
        """The first value of a header, by name without regard to case."""
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def header_names(self) -> list[str]:
        return [n.lower() for n, _ in self.headers]


class ScriptedServer:
    def __init__(self, tls: "Pki | None" = None):
        self._tls = None
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(str(tls.server_cert), str(tls.server_key))
            self._tls = ctx
        self.scheme = "https" if tls else "http"
        self.requests: list[RecordedRequest] = []
        self.connections = 0
        self.handler: Callable[[RecordedRequest], Reply] | None = None
        self._script: "queue.SimpleQueue[Reply]" = queue.SimpleQueue()
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._socks: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._started = time.monotonic()
        self._accept = threading.Thread(target=self._accept_loop, name="http-server", daemon=True)
        self._accept.start()

    # --- script

    def reply(self, *replies: Reply) -> "ScriptedServer":
        """Queue answers, one per request, in order."""
        for r in replies:
            self._script.put(r)
        return self

    def url(self, path: str = "/") -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    # --- lifecycle

    def stop(self) -> None:
        self._stop.set()
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self._accept.join(5)
        for t in list(self._threads):
            t.join(5)
        self._listener.close()

    def __enter__(self) -> "ScriptedServer":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    # --- inside

    def _alive(self) -> bool:
        return not self._stop.is_set() and time.monotonic() - self._started < MAX_LIFETIME

    def _accept_loop(self) -> None:
        while self._alive():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self.connections += 1
                self._socks.append(conn)
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, conn: socket.socket) -> None:
        try:
            conn.settimeout(0.2)
            if self._tls is not None:
                conn.settimeout(5)
                try:
                    conn = self._tls.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    return  # the client refused our certificate
                with self._lock:
                    self._socks.append(conn)
                conn.settimeout(0.2)
            buf = b""
            while self._alive():
                req, buf = self._read_request(conn, buf)
                if req is None:
                    return
                with self._lock:
                    self.requests.append(req)
                if self.handler is not None:
                    answer = self.handler(req)
                else:
                    try:
                        answer = self._script.get_nowait()
                    except queue.Empty:
                        answer = Reply(404, body=b"no scripted answer")
                if not self._answer(conn, req, answer):
                    return
        except OSError:
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _recv(self, conn: socket.socket) -> bytes | None:
        while self._alive():
            try:
                data = conn.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            return data or None
        return None

    def _read_request(self, conn, buf: bytes):
        while b"\r\n\r\n" not in buf:
            if len(buf) > _HEAD_LIMIT:
                return None, b""
            data = self._recv(conn)
            if data is None:
                return None, b""
            buf += data
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        req = RecordedRequest(method, target, version, headers, b"")
        length = int(req.header("content-length", "0") or 0)
        if (req.header("transfer-encoding") or "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in buf:
                    data = self._recv(conn)
                    if data is None:
                        return None, b""
                    buf += data
                size_line, buf = buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(buf) < size + 2:
                    data = self._recv(conn)
                    if data is None:
                        return None, b""
                    buf += data
                body += buf[:size]
                buf = buf[size + 2:]
                if size == 0:
                    break
            req.body = body
        else:
            while len(buf) < length:
                data = self._recv(conn)
                if data is None:
                    return None, b""
                buf += data
            req.body, buf = buf[:length], buf[length:]
        return req, buf

    def _sleep(self, seconds: float) -> bool:
        return not self._stop.wait(seconds)

    def _answer(self, conn, req: RecordedRequest, r: Reply) -> bool:
        """Writes one answer; False when the connection is to be closed."""
        if r.delay and not self._sleep(r.delay):
            return False
        if r.silent:
            while self._alive():
                self._stop.wait(0.05)
            return False
        if r.raw is not None:
            conn.sendall(r.raw)
            return not r.close
        pieces = list(r.pieces) if r.pieces is not None else ([r.body] if r.body else [])
        total = sum(len(p) for p in pieces)
        names = {n.lower() for n, _ in r.headers}
        reason = r.reason
        if reason is None:
            try:
                reason = http.HTTPStatus(r.status).phrase
            except ValueError:
                reason = "Unknown"
        head = [f"HTTP/1.1 {r.status} {reason}"]
        head += [f"{n}: {v}" for n, v in r.headers]
        no_body = req.method == "HEAD" or r.status in (204, 304) or 100 <= r.status < 200
        if r.chunked:
            head.append("Transfer-Encoding: chunked")
        elif r.length and "content-length" not in names and not no_body:
            head.append(f"Content-Length: {total}")
        if r.close or not r.length:
            head.append("Connection: close")
        conn.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        if no_body:
            return not r.close
        sent = 0
        for i, piece in enumerate(pieces):
            if i and r.piece_delay and not self._sleep(r.piece_delay):
                return False
            if r.cut_after is not None and sent + len(piece) > r.cut_after:
                piece = piece[: r.cut_after - sent]
                self._write_piece(conn, piece, r.chunked)
                return False
            self._write_piece(conn, piece, r.chunked)
            sent += len(piece)
        if r.cut_after is not None:
            return False
        if r.chunked:
            conn.sendall(b"0\r\n\r\n")
        return not (r.close or not r.length)

    @staticmethod
    def _write_piece(conn, piece: bytes, chunked: bool) -> None:
        if not piece:
            return
        if chunked:
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            conn.sendall(piece)


# ---------------------------------------------------------------------------
# Test PKI


@dataclass(frozen=True)
class Pki:
    ca_cert: Path
    server_cert: Path
    server_key: Path


def make_pki(folder: Path) -> Pki:
    """A test CA and a server certificate for 127.0.0.1 and localhost."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=7)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kelvane Test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name)
        .issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start)
        .not_valid_after(end)
        .add_extension(
            x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]
            ),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )

    pki = Pki(folder / "ca.pem", folder / "server.pem", folder / "server.key")
    pki.ca_cert.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    pki.server_cert.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    pki.server_key.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    return pki


# ---------------------------------------------------------------------------
# Fixtures (import them into a test module to use them)


@pytest.fixture(scope="session")
def pki(tmp_path_factory) -> Pki:
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def http_server():
    with ScriptedServer() as server:
        yield server


@pytest.fixture
def https_server(pki):
    with ScriptedServer(tls=pki) as server:
        yield server


@pytest.fixture
def trust_test_ca(pki, monkeypatch) -> Pki:
    """Makes the HTTP client trust the test CA (and nothing else)."""
    monkeypatch.setenv("SSL_CERT_FILE", str(pki.ca_cert))
    monkeypatch.setenv("SSL_CERT_DIR", str(pki.ca_cert.parent))
    return pki


def free_port() -> int:
    """A loopback port that nobody listens on (for refused connections)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


__all__: Iterable[str] = [
    "Reply", "RecordedRequest", "ScriptedServer", "Pki", "make_pki",
    "pki", "http_server", "https_server", "trust_test_ca", "free_port",
]
