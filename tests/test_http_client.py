"""The HTTP client facility against scripted loopback servers."""

from __future__ import annotations

import gzip
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import threading
import time
import zlib

import pytest

from kelvane.launcher_core.server_link import http_client as hc
from support.exit_probe import ended_inside
from support.http_server import Reply, ScriptedServer, free_port, http_server, https_server, pki, trust_test_ca  # noqa: F401

CAP = 65536


@pytest.fixture
def client():
    with hc.Client() as c:
        yield c


@pytest.fixture
def no_test_ca(monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)


@pytest.fixture
def mute_listener():
    """A loopback port whose connections the kernel accepts but nobody serves."""
    with socket.create_server(("127.0.0.1", 0), backlog=8) as s:
        yield s.getsockname()[1]


def get(client, url, **kw):
    return client.send(client.build_request("GET", url, **kw))


# ---------------------------------------------------------------------------
# Requests as they go out


def test_headers_and_params_may_be_any_pairs():
    """A pair need not be a tuple (a list, an iterator), and a parameter's
    list value, of a subclass that iterates its own way too, gives one
    parameter per item."""
    class Values(list):
        def __iter__(self):
            return iter(["x", "y"])

    r = hc.Client().build_request("GET", "http://h/x", params=[["a", ["1", "2"]], iter(("b", Values()))],
                                  headers=[["X-A", "v"], iter(("X-B", "w"))])
    assert r.url == "http://h/x?a=1&a=2&b=x&b=y"
    assert (r.headers.get("X-A"), r.headers.get("X-B")) == ("v", "w")


def test_default_headers_and_request_framing(client, http_server):
    http_server.reply(Reply(200), Reply(200), Reply(200), Reply(200))
    get(client, http_server.url("/a"), params={"q": "a b&c", "n": 3, "flag": True})
    client.send(client.build_request("POST", http_server.url("/empty")))
    client.send(client.build_request("POST", http_server.url("/json"), json={"k": "v", "n": [1, 2]}))
    client.send(client.build_request("PUT", http_server.url("/raw"), content=b"\x00\x01raw"))
    a, empty, js, raw = http_server.requests

    assert a.method == "GET" and a.target == "/a?q=a%20b%26c&n=3&flag=true"
    assert a.header("user-agent") == hc.default_user_agent()
    assert a.header("accept-encoding") == "gzip, deflate"
    assert a.body == b"" and "content-length" not in a.header_names()
    # An empty POST carries no body and no form content type.
    assert empty.method == "POST" and empty.body == b""
    assert empty.header("content-length") == "0"
    assert "content-type" not in empty.header_names() and "expect" not in empty.header_names()
    assert js.header("content-type") == "application/json"
    assert json.loads(js.body) == {"k": "v", "n": [1, 2]}
    assert raw.method == "PUT" and raw.body == b"\x00\x01raw" and "content-type" not in raw.header_names()


def test_client_headers_are_defaults_that_a_request_overrides(http_server):
    http_server.reply(Reply(200), Reply(200))
    with hc.Client(headers={"User-Agent": "kelvane-test/1", "X-Client": "c"}) as client:
        r1 = client.build_request("GET", http_server.url())
        assert r1.headers["user-agent"] == "kelvane-test/1"
        client.send(r1)
        client.send(client.build_request("GET", http_server.url(), headers={"user-agent": "other", "X-Empty": ""}))
    first, second = http_server.requests
    assert first.header("User-Agent") == "kelvane-test/1" and first.header("X-Client") == "c"
    assert second.header("User-Agent") == "other" and second.header_names().count("user-agent") == 1
    assert second.header("X-Empty") == ""


@pytest.mark.parametrize(
    "name, value",
    [
        ("X-Token", "abc\r\nX-Injected: 1"),
        ("X-Token", "abc\nmore"),
        ("X-Token", "abc\rmore"),
        ("X-Token", "abc\x00more"),
        ("X-Bad\r\nX-Injected", "1"),
        ("Bad Name", "1"),
    ],
)
def test_header_with_framing_characters_is_refused_before_anything_is_sent(client, http_server, name, value):
    with pytest.raises(hc.InvalidHeader):
        client.build_request("GET", http_server.url(), headers={name: value})
    with pytest.raises(hc.InvalidHeader):
        hc.Client(headers={name: value})
    assert http_server.connections == 0 and http_server.requests == []


@pytest.mark.parametrize("url", ["", "not a url", "ftp://127.0.0.1/x", "http://", "/relative/path", "http://h/a b"])
def test_invalid_url_is_its_own_failure_not_a_transport_failure(client, url):
    with pytest.raises(hc.InvalidURL) as info:
        client.build_request("GET", url)
    assert not isinstance(info.value, hc.TransportError)


def test_request_text_form_and_timeout_marker(client):
    req = client.build_request("GET", "https://user:pw@example.com:8443/p?token=secret#f")
    assert req.method == "GET"
    assert req.url == "https://user:pw@example.com:8443/p?token=secret#f"
    assert req.timeout is hc.USE_CLIENT_DEFAULT
    assert "secret" not in repr(req) and "pw" not in repr(req)
    assert client.build_request("GET", "http://h/", timeout=5).timeout == hc.Timeout(5.0)
    auth = client.build_request("GET", "http://h/", headers={"Authorization": "Bearer tok-123"})
    assert auth.headers["authorization"] == "Bearer tok-123"
    assert "tok-123" not in repr(auth.headers)


def test_timeout_values():
    assert hc.Client().timeout == hc.Timeout(30.0, connect=10.0)
    t = hc.Timeout(0.25, write=None)
    assert (t.connect, t.read, t.write) == (0.25, 0.25, None)
    assert hc.Timeout(t, connect=1) == hc.Timeout(0.25, connect=1, write=None)
    assert hc.Timeout() == hc.Timeout(None)
    with pytest.raises(ValueError):
        hc.Timeout(-1)


# ---------------------------------------------------------------------------
# Answers


def test_redirect_is_returned_not_followed(client, http_server):
    http_server.reply(Reply(302, [("Location", http_server.url("/elsewhere"))], b"moved"))
    r = get(client, http_server.url("/start"))
    assert r.status_code == 302 and not r.is_success
    assert r.headers.get("LOCATION") == http_server.url("/elsewhere")
    assert [q.path for q in http_server.requests] == ["/start"]


def test_answer_fields(client, http_server):
    body = json.dumps({"x": [1, 2]}).encode()
    http_server.reply(Reply(201, [("Content-Type", "application/json"), ("X-Twice", "a"), ("x-twice", "b")], body))
    r = get(client, http_server.url("/j"))
    assert (r.status_code, r.is_success, r.http_version) == (201, True, "HTTP/1.1")
    assert r.headers.get("content-type") == "application/json"
    assert r.headers.get("x-twice") == "a, b" and r.headers.get_list("X-TWICE") == ["a", "b"]
    assert r.headers.get("missing", "fallback") == "fallback" and r.headers.get("missing") is None
    assert r.is_consumed and r.content == body and r.json() == {"x": [1, 2]}
    assert r.request.url == http_server.url("/j")
    assert list(r.iter_bytes()) == [body]


def test_streamed_send_returns_with_headers_and_leaves_the_body(client, http_server):
    http_server.reply(Reply(200, pieces=[b"first", b"second"], piece_delay=1.0))
    start = time.monotonic()
    r = client.send(client.build_request("GET", http_server.url()), stream=True)
    assert time.monotonic() - start < 0.5
    assert r.status_code == 200 and not r.is_consumed
    with pytest.raises(RuntimeError):
        r.content
    assert b"".join(r.iter_raw()) == b"firstsecond"
    r.close()


def test_large_body_streams_in_bounded_chunks_and_the_connection_is_reused(client, http_server):
    body = bytes(range(256)) * (4 * 4096 + 3)  # about 4 MiB
    http_server.reply(Reply(200, body=body), Reply(200, body=b"again"))
    r = client.send(client.build_request("GET", http_server.url()), stream=True)
    sizes, got = [], bytearray()
    for chunk in r.iter_raw():
        sizes.append(len(chunk))
        got += chunk
    assert bytes(got) == body and max(sizes) <= 2 * CAP
    assert get(client, http_server.url()).content == b"again"
    assert http_server.connections == 1


def test_interim_answers_are_skipped_and_endless_headers_refused(client, http_server):
    http_server.reply(
        Reply(raw=b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                  b"HTTP/1.1 200 OK\r\nX-Final: yes\r\nX-Folded: a\r\n  b\r\nContent-Length: 2\r\n\r\nok"),
        Reply(raw=b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"f" * 1000 + b"\r\n" * 1 + b"".join(
            b"X-More-%d: %s\r\n" % (i, b"m" * 1000) for i in range(400)) + b"\r\n", close=True),
        # One line longer than libcurl keeps: a broken answer, not a lack of memory.
        Reply(raw=b"HTTP/1.1 200 OK\r\nX-Long: " + b"l" * 150_000 + b"\r\nContent-Length: 2\r\n\r\nok", close=True),
    )
    r = get(client, http_server.url())
    assert r.status_code == 200 and r.content == b"ok"
    assert r.headers.get("x-final") == "yes" and r.headers.get("link") is None
    assert r.headers.get("x-folded") == "a b"
    with pytest.raises(hc.RemoteProtocolError):
        get(client, http_server.url())
    with pytest.raises(hc.RemoteProtocolError):
        get(client, http_server.url())


@pytest.mark.parametrize("chunked", [False, True])
def test_body_cut_midway_is_a_read_failure(client, http_server, chunked):
    http_server.reply(Reply(200, body=b"x" * 100_000, cut_after=30_000, chunked=chunked))
    r = client.send(client.build_request("GET", http_server.url("/cut")), stream=True)
    with pytest.raises(hc.ReadError) as info:
        for _ in r.iter_raw():
            pass
    assert info.value.name == "ReadError" and info.value.request.url == http_server.url("/cut")
    assert r.is_closed


@pytest.mark.parametrize("size, fits", [(CAP, True), (CAP + 1, False)])
def test_capped_read_of_a_sized_body(client, http_server, size, fits):
    http_server.reply(Reply(200, body=b"a" * size))
    r = client.send(client.build_request("GET", http_server.url()), stream=True)
    if fits:
        assert r.read(max_bytes=CAP) == b"a" * CAP
    else:
        with pytest.raises(hc.DecodingError):
            r.read(max_bytes=CAP)


def test_gzip_bomb_stops_at_the_cap(client, http_server):
    bomb = gzip.compress(bytes(1_000_000))
    assert len(bomb) < 1100
    http_server.reply(Reply(200, [("Content-Encoding", "gzip")], bomb), Reply(200, [("Content-Encoding", "gzip")], bomb))
    r = client.send(client.build_request("GET", http_server.url()), stream=True)
    with pytest.raises(hc.DecodingError):
        r.read(max_bytes=CAP)
    # Decoded chunks are bounded whatever the ratio, so a collector can stop.
    r = client.send(client.build_request("GET", http_server.url()), stream=True)
    first = next(r.iter_bytes())
    assert 0 < len(first) <= CAP
    r.close()


def test_nested_gzip_bomb_is_never_inflated_in_memory():
    # 64 MiB of zeros gzipped twice: a few hundred bytes on the wire.
    inner = zlib.compressobj(9, zlib.DEFLATED, 31)
    zero = bytes(1 << 20)
    layer = b"".join([inner.compress(zero) for _ in range(64)] + [inner.flush()])
    bomb = gzip.compress(layer)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    r = hc.Response(200, {"Content-Encoding": "gzip, gzip"}, bomb)
    with pytest.raises(hc.DecodingError):
        r.read(max_bytes=CAP)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < 16 * 1024


@pytest.mark.parametrize(
    "coding, encode",
    [
        ("gzip", gzip.compress),
        ("deflate", zlib.compress),
        ("deflate", lambda b: zlib.compress(b)[2:-4]),  # raw deflate, as some servers send it
        ("identity", lambda b: b),
        ("", lambda b: b),
    ],
)
def test_content_is_decoded_on_the_network_and_in_memory(client, http_server, coding, encode):
    text = b'{"error": "unauthorized"}' * 50
    headers = [("Content-Encoding", coding)] if coding else []
    http_server.reply(Reply(200, headers, encode(text), chunked=True))
    r = client.send(client.build_request("GET", http_server.url()), stream=True)
    raw = b"".join(r.iter_raw())
    assert raw == encode(text)
    # An in-memory answer built from the raw bytes decodes on reading.
    memory = hc.Response(r.status_code, r.headers, raw, r.request)
    assert not memory.is_consumed
    assert memory.read() == text and memory.is_consumed and memory.content == text
    assert memory.request is r.request


def test_undecodable_body_is_a_decoding_failure(client, http_server):
    http_server.reply(Reply(200, [("Content-Encoding", "gzip")], b"not gzip at all"))
    with pytest.raises(hc.DecodingError) as info:
        get(client, http_server.url())
    assert isinstance(info.value, hc.TransportError) and info.value.name == "DecodingError"


def test_in_memory_answer_and_json(client):
    req = client.build_request("GET", "http://127.0.0.1/x")
    r = hc.Response(404, [("Content-Type", "application/json")], b'{"error": "not_found"}', req)
    assert r.status_code == 404 and r.http_version == "HTTP/1.1" and r.request is req
    assert r.json() == {"error": "not_found"}
    with pytest.raises(ValueError):
        hc.Response(200, content=b"<html>").json()
    with pytest.raises(ValueError):
        hc.Response(200, content=b"NaN").json()
    assert hc.Response(204).content == b""


# ---------------------------------------------------------------------------
# Time-outs and connection failures


def test_refused_port_is_a_connect_failure(client):
    with pytest.raises(hc.ConnectError) as info:
        get(client, f"http://127.0.0.1:{free_port()}/")
    assert info.value.name == "ConnectError" and isinstance(info.value, hc.TransportError)


def test_silent_server_trips_a_fractional_read_timeout(client, mute_listener):
    start = time.monotonic()
    with pytest.raises(hc.ReadTimeout):
        get(client, f"http://127.0.0.1:{mute_listener}/", timeout=0.3)
    assert 0.3 <= time.monotonic() - start < 0.4


def test_read_timeout_counts_silence_between_chunks(client, http_server):
    http_server.reply(Reply(200, pieces=[b"a", b"b", b"c"], piece_delay=0.2))
    timeout = hc.Timeout(0.35)
    r = client.send(client.build_request("GET", http_server.url(), timeout=timeout), stream=True)
    assert b"".join(r.iter_raw()) == b"abc"  # 0.6 s in all, never 0.35 s of silence
    http_server.reply(Reply(200, pieces=[b"a", b"b"], piece_delay=0.6))
    r = client.send(client.build_request("GET", http_server.url(), timeout=timeout), stream=True)
    with pytest.raises(hc.ReadTimeout):
        b"".join(r.iter_raw())


def test_total_timeout_ends_an_exchange_the_server_keeps_busy(client, http_server):
    drip = Reply(200, pieces=[b"x"] * 30, piece_delay=0.1)  # never silent for long
    http_server.reply(drip, drip)
    timeout = hc.Timeout(0.35, total=0.8)
    assert (timeout.total, hc.Timeout(timeout).total, hc.Timeout(1).total) == (0.8, 0.8, None)
    start = time.monotonic()
    with pytest.raises(hc.ReadTimeout, match="0.8 s in all"):
        client.send(client.build_request("GET", http_server.url(), timeout=timeout)).read()
    assert time.monotonic() - start < 1.2
    r = client.send(client.build_request("GET", http_server.url(), timeout=hc.Timeout(0.35)), stream=True)
    assert b"".join(r.iter_raw()) == b"x" * 30  # without a total only silence counts


def test_a_timeout_too_long_for_the_clock_is_no_limit(client, http_server):
    http_server.reply(*[Reply(200, body=b"ok")] * 2)
    for timeout in (1e300, hc.Timeout(5, total=1e300, head=1e300)):
        assert get(client, http_server.url(), timeout=timeout).read() == b"ok"


def test_client_default_timeout_applies_when_the_request_names_none(mute_listener):
    with hc.Client(timeout=hc.Timeout(0.2)) as client:
        start = time.monotonic()
        with pytest.raises(hc.ReadTimeout):
            get(client, f"http://127.0.0.1:{mute_listener}/")
        assert time.monotonic() - start < 0.3


def test_timeout_texts_do_not_follow_the_c_locale(tmp_path):
    # A Qt application takes the C locale from the environment; a Polish one
    # writes decimal commas through printf.
    source = "/usr/share/i18n/locales/pl_PL"
    if not shutil.which("localedef") or not os.path.exists(source):
        pytest.skip("no locale compiler or Polish locale source")
    subprocess.run(["localedef", "-i", "pl_PL", "-f", "UTF-8", str(tmp_path / "pl_PL.UTF-8")], check=True,
                   capture_output=True)
    script = (
        "import locale, socket\n"
        "locale.setlocale(locale.LC_ALL, '')\n"
        "assert locale.localeconv()['decimal_point'] == ','\n"
        "from kelvane.launcher_core.server_link import http_client as hc\n"
        "with socket.create_server(('127.0.0.1', 0)) as s:\n"
        "    c = hc.Client()\n"
        "    try:\n"
        "        c.send(c.build_request('GET', f'http://127.0.0.1:{s.getsockname()[1]}/', timeout=0.3))\n"
        "    except hc.ReadTimeout as e:\n"
        "        print(e)\n"
    )
    env = dict(os.environ, LOCPATH=str(tmp_path), LC_ALL="pl_PL.UTF-8")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "the server sent nothing for 0.3 s", out.stderr


def test_stalled_handshake_is_a_connect_timeout(client, mute_listener):
    # Nobody answers the TLS hello: the connection is never established.
    url = f"https://127.0.0.1:{mute_listener}/"
    start = time.monotonic()
    with pytest.raises(hc.ConnectTimeout) as info:
        get(client, url, timeout=hc.Timeout(5, connect=0.25))
    assert 0.25 <= time.monotonic() - start < 0.35
    assert info.value.name == "ConnectTimeout"


def test_server_that_does_not_read_trips_the_write_timeout(client, mute_listener):
    body = bytes(64 << 20)
    start = time.monotonic()
    with pytest.raises(hc.WriteTimeout):
        client.send(client.build_request("POST", f"http://127.0.0.1:{mute_listener}/", content=body, timeout=0.3))
    assert time.monotonic() - start < 5


def test_tls_unknown_ca_is_a_connect_failure(client, https_server, no_test_ca):
    https_server.reply(Reply(200, body=b"secret"))
    with pytest.raises(hc.ConnectError):
        get(client, https_server.url("/"))
    assert https_server.requests == []


def test_tls_with_the_test_ca_succeeds(client, https_server, trust_test_ca):
    https_server.reply(Reply(200, body=b"over tls"), Reply(200, body=b"by name"))
    r = get(client, https_server.url("/"))
    assert r.content == b"over tls" and r.http_version == "HTTP/1.1"
    assert get(client, f"https://localhost:{https_server.port}/").content == b"by name"


# ---------------------------------------------------------------------------
# Client life, threads, injected transport


def test_gil_is_released_while_waiting_for_the_server(client, http_server):
    # Another Python thread keeps running while a send waits 0.3 s for the
    # status line and while a streamed body waits 0.3 s for its next piece:
    # its longest pause stays below that.
    http_server.reply(Reply(200, body=b"x", delay=0.3), Reply(200, pieces=[b"a", b"b"], piece_delay=0.3))
    longest, stop = [0.0], threading.Event()

    def spin():
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            longest[0] = max(longest[0], now - last)
            last = now

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        client.send(client.build_request("GET", http_server.url()))
        r = client.send(client.build_request("GET", http_server.url()), stream=True)
        assert b"".join(r.iter_raw()) == b"ab"
    finally:
        stop.set()
        spinner.join()
    assert longest[0] < 0.25


def test_concurrent_sends_from_many_threads(client, http_server):
    http_server.handler = lambda req: Reply(200, body=req.path.encode())
    errors, results = [], []

    def worker(n):
        try:
            for i in range(5):
                path = f"/t{n}/{i}"
                results.append(get(client, http_server.url(path)).content == path.encode())
        except Exception as e:  # pragma: no cover - shown by the assert
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and results == [True] * 40


def test_closed_client_refuses_sends(http_server):
    client = hc.Client()
    req = client.build_request("GET", http_server.url())
    client.close()
    client.close()
    assert client.is_closed
    with pytest.raises(RuntimeError):
        client.send(req)


def test_injected_transport_carries_every_exchange():
    seen = []

    class Transport:
        closed = False

        def handle_request(self, request):
            seen.append((request.method, request.url, request.headers.get("user-agent")))
            return hc.Response(503, {"Retry-After": "7"}, b"busy")

        def close(self):
            self.closed = True

    transport = Transport()
    client = hc.Client(headers={"User-Agent": "ua/1"}, transport=transport)
    req = client.build_request("GET", "https://server.invalid/v1/x")
    r = client.send(req, stream=True)
    assert r.status_code == 503 and r.request is req and r.headers["retry-after"] == "7"
    assert b"".join(r.iter_raw()) == b"busy"
    assert seen == [("GET", "https://server.invalid/v1/x", "ua/1")]
    client.close()
    assert transport.closed


def test_transport_can_stream_a_body_and_fail_midway():
    def chunks():
        yield b"part one,"
        raise hc.ReadError("connection reset")

    class Transport:
        def handle_request(self, request):
            return hc.Response(200, stream=chunks())

    client = hc.Client(transport=Transport())
    r = client.send(client.build_request("GET", "http://h/"), stream=True)
    it = r.iter_raw()
    assert next(it) == b"part one,"
    with pytest.raises(hc.ReadError):
        next(it)


def test_failure_classes():
    kinds = [hc.ConnectError, hc.ConnectTimeout, hc.ReadTimeout, hc.WriteTimeout, hc.ReadError,
             hc.WriteError, hc.RemoteProtocolError, hc.DecodingError]
    for kind in kinds:
        assert issubclass(kind, hc.TransportError) and kind.name == kind.__name__
    assert not issubclass(hc.InvalidURL, hc.TransportError)

    class Derived(hc.ConnectTimeout):
        pass

    assert Derived.name == "Derived" and isinstance(Derived("x"), hc.ConnectTimeout)
    err = hc.DecodingError("answer too long", request=None)
    assert str(err) == "answer too long" and err.request is None


# A daemon thread ended at interpreter exit inside Python code that the
# client runs (support.exit_probe) parks there: no unwind through the
# client's frames, and none out of a catch handler.
EXIT_PROBES = {
    # A refused connection becomes the module's class of its kind, made by
    # its __init__.
    "making of a transport failure": ("""
from kelvane.launcher_core.server_link import http_client as hc
class ConnectError(hc.ConnectError):
    def __init__(self, *args, **kwargs):
        pause()
        super().__init__(*args, **kwargs)
hc.ConnectError = ConnectError
client = hc.Client()
request = client.build_request("GET", "http://127.0.0.1:9/x")
""", "client.send(request)"),
    # A transport's body that fails while it is read is closed: its close()
    # runs once the failure is caught, and must not run inside a handler.
    "close of a failed body": ("""
from kelvane.launcher_core.server_link import http_client as hc
class Body:
    def __iter__(self):
        return self
    def __next__(self):
        raise hc.ReadError("connection reset")
    def close(self):
        pause()
class Transport:
    def handle_request(self, request):
        return hc.Response(200, stream=Body(), request=request)
client = hc.Client(transport=Transport())
request = client.build_request("GET", "http://h/x")
""", "client.send(request)"),
    # A header or parameter pair that is not a tuple is made one by Python
    # code of its class.
    **{f"a {kind} pair that is not a tuple": ("""
from kelvane.launcher_core.server_link import http_client as hc
class Pair:
    def __iter__(self):
        pause()
        return iter(("X-Probe", "yes"))
client = hc.Client()
""", f"client.build_request('GET', 'http://h/x', {kind}=[Pair()])") for kind in ("headers", "params")},
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_the_client_parks(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
