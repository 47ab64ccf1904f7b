"""The installer server client against the development installer server and
the scripted HTTP server, both on loopback."""

from __future__ import annotations

import gzip
import json
import logging
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import subprocess_env
from support.devserver import devserver, server_urls  # noqa: F401  (fixture)
from support.exit_probe import ARM_AT_TRANSPORT_ERROR, PAUSING_IMPORTS, ended_inside
from support.http_server import Reply, free_port, http_server  # noqa: F401  (fixture)

from kelvane import settings
from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import installer_client as ic
from kelvane.shared_contracts import auth_types
from kelvane.shared_contracts import server_contract as sc

LOGGER_NAME = "kelvane.launcher_core.server_link.installer_client"
API = "Test API"
JSON = [("Content-Type", "application/json")]


class Clock:
    def __init__(self, now: float = 1000.0) -> None:
        self.now = now

    def __call__(self) -> float:
        return self.now


class Sleeps(list):
    """Records the pauses; runs `then` (if set) at each one."""

    then = None

    def __call__(self, seconds: float) -> None:
        self.append(seconds)
        if self.then is not None:
            self.then()


class MemoryKeyStore(auth_types.KeyStore):
    def __init__(self, key: str | None = None) -> None:
        self.key = key
        self.calls: list[str] = []
        self.fail: set[str] = set()

    def _call(self, name: str) -> None:
        self.calls.append(name)
        if name in self.fail:
            raise auth_types.AuthStorageError("The credential store cannot be used.")

    def read_key(self):
        self._call("read")
        return self.key

    def write_key(self, key):
        self._call("write")
        self.key = key

    def delete_key(self):
        self._call("delete")
        self.key = None


def make_api(urls, credentials=None, **options):
    options.setdefault("api_name", API)
    options.setdefault("user_agent", "kelvane-test/1")
    options.setdefault("clock", Clock())
    options.setdefault("sleep", Sleeps())
    return ic.InstallerServerApi(urls, credentials, **options)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def lines(caplog, level=None):
    """(format, args) of this module's records."""
    return [(r.msg, r.args) for r in caplog.records
            if r.name == LOGGER_NAME and (level is None or r.levelno == level)]


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER_NAME and (level is None or r.levelno == level)]


@pytest.fixture(autouse=True)
def no_secret_in_logs(caplog, request):
    """No log line of any test shows an API key, a token or a URL query."""
    caplog.set_level(logging.DEBUG)
    yield
    server = request.node.funcargs.get("devserver")
    secrets = {"kv-", "sig=", "expires=", "grant_type", "?", "password"}
    if server is not None:
        secrets |= {server.config.api_key, *server.access_tokens(), *server._refresh}
    for record in caplog.records:
        text = record.getMessage()
        leaked = [s for s in secrets if s and s in text]
        assert not leaked, f"{record.name}: {text!r} shows {leaked}"


def signed_in(server, store=None, keep=False, **options):
    """A client signed in to the development server as its demo account;
    with `keep` the refresh token is in `store` (the "saved" state)."""
    api = make_api(server_urls(server), store, **options)
    api.sign_in(server.config.email, server.config.api_key)
    if keep:
        api.keep_sign_in()
    return api


def token_requests(server):
    return server.requests_to("api/v1/token")


# ---------------------------------------------------------------------------
# Construction


def test_construction_takes_names_only_and_starts_empty(devserver):
    urls = server_urls(devserver)
    with pytest.raises(TypeError):
        ic.InstallerServerApi(urls, None, user_agent="u")
    with pytest.raises(TypeError):
        ic.InstallerServerApi(urls, None, api_name=API)
    with pytest.raises(TypeError):
        ic.InstallerServerApi(urls, None, API, user_agent="u")
    api = ic.InstallerServerApi(urls, None, api_name=API, user_agent="u")
    assert api._clock is time.monotonic and api._sleeper is None
    assert (api.urls, api.api_name, api.user_agent) == (urls, API, "u")
    assert (api.storage_error, api._access, api._pending, api._generation) == (False, None, None, 0)
    assert isinstance(api, sc.KelvaneServer)
    assert not api._lock.locked() and not api._tokens.locked()
    api.close()
    api.close()


def test_injected_clock_is_the_only_clock(devserver):
    calls = []

    def clock():
        calls.append(1)
        return 50.0

    api = signed_in(devserver, clock=clock)
    assert calls and api._access.expires_at == 50.0 + devserver.config.access_ttl


def test_for_token_client_sends_its_fixed_token_and_never_renews(devserver):
    api = signed_in(devserver)
    token = api.access_token()
    fixed = ic.InstallerServerApi.for_token(server_urls(devserver), token, api_name=API, user_agent="u")
    assert (fixed._credentials, fixed._fixed, fixed._sleeper) == (None, token, None)
    assert fixed.access_token(token) == token and not fixed.has_sign_in()
    assert "app" in fixed.fetch_app_link("install-1", app_version="9", platform="p", want_link=True)
    assert devserver.requests_to("api/v1/app/link")[-1].headers["Authorization"] == f"Bearer {token}"
    devserver.expire_access_tokens()
    before = len(token_requests(devserver))
    with pytest.raises(sc.ApiError) as caught:
        fixed.fetch_app_link("install-1")
    assert caught.value.status == 401 and len(token_requests(devserver)) == before


def test_access_token_record_never_shows_its_value():
    token = ic.AccessToken("s3cret-value", 12.5)
    assert "12.5" in repr(token) and "s3cret" not in repr(token) and "s3cret" not in str(token)


# ---------------------------------------------------------------------------
# Request machinery


def _url(server, path="/api/v1/thing"):
    return server.url(path)


@pytest.mark.parametrize("statuses, retry, outcome, pauses", [
    ([503, 503, 200], sc.Retry(3), 200, [1.0, 2.0]),
    ([503, 503, 503], sc.Retry(3), 503, [1.0, 2.0]),
    ([503], sc.NO_RETRY, 503, []),
    ([400, 200], sc.Retry(3), 400, []),         # REJECTED is never retried
    ([403, 200], sc.Retry(3), 403, []),
    ([429, 200], sc.Retry(2), 200, [1.0]),      # TRY_LATER is
])
def test_retry_table(http_server, logs, statuses, retry, outcome, pauses):
    http_server.reply(*[Reply(s, JSON, b"{}") for s in statuses])
    sleeps = Sleeps()
    api = make_api(server_urls(http_server), sleep=sleeps)
    if outcome == 200:
        answer = api.request("GET", _url(http_server), auth=False, retry=retry)
        assert answer.status_code == 200
    else:
        with pytest.raises(sc.ApiError) as caught:
            api.request("GET", _url(http_server), auth=False, retry=retry)
        assert caught.value.status == outcome
        final = lines(logs, logging.WARNING)[-1]
        assert final[0] == "HTTP Request: %s %.1f s" and final[1][0] is caught.value
    assert sleeps == pauses
    retried = [args for fmt, args in lines(logs, logging.WARNING)
               if fmt == "HTTP Request: %s %.1f s, retry %d/%d in %.1f s"]
    assert [(a[2], a[3], a[4]) for a in retried] == [(n + 2, retry.attempts, p) for n, p in enumerate(pauses)]


@pytest.mark.parametrize("retry_after, max_wait, pauses, attempts", [
    ("30", 30.0, [30.0], 2),
    ("31", 30.0, [], 1),
    ("0", 30.0, [0.0], 2),
])
def test_retry_after_bounded_by_max_wait(http_server, retry_after, max_wait, pauses, attempts):
    http_server.reply(Reply(503, [("Retry-After", retry_after)]), Reply(503), Reply(503))
    sleeps = Sleeps()
    api = make_api(server_urls(http_server), sleep=sleeps)
    with pytest.raises(sc.ApiError):
        api.request("GET", _url(http_server), auth=False, retry=sc.Retry(2, max_wait=max_wait))
    assert sleeps[:1] == pauses and len(http_server.requests) == attempts


def test_connect_failure_is_retried_for_a_non_idempotent_request():
    urls = settings.ServerUrls.under(f"http://127.0.0.1:{free_port()}/")
    sleeps = Sleeps()
    api = make_api(urls, sleep=sleeps)
    with pytest.raises(sc.ApiError) as caught:
        api.request("POST", urls.token, auth=False, idempotent=False, retry=sc.Retry(3))
    assert sleeps == [1.0, 2.0]
    assert caught.value.sent is False and caught.value.status is None
    assert caught.value.failure == sc.Failure.UNREACHABLE


def test_read_timeout_is_final_for_a_non_idempotent_request(http_server):
    http_server.reply(Reply(200, delay=2.0), Reply(200))
    sleeps = Sleeps()
    api = make_api(server_urls(http_server), sleep=sleeps)
    started = time.monotonic()
    with pytest.raises(sc.ApiError) as caught:
        api.request("POST", _url(http_server), auth=False, idempotent=False, retry=sc.Retry(3), timeout=0.3)
    assert time.monotonic() - started < 1.8
    assert caught.value.sent is True and caught.value.cause == "ReadTimeout"
    assert sleeps == [] and len(http_server.requests) == 1


def test_expected_codes_end_in_a_debug_line(http_server, logs):
    body = json.dumps({"error": "not_found"}).encode()
    http_server.reply(Reply(503, JSON, b"{}"), Reply(404, JSON, body))
    api = make_api(server_urls(http_server))
    with pytest.raises(sc.ApiError):
        api.request("GET", _url(http_server), auth=False, retry=sc.Retry(2), expected={"not_found"})
    warnings = lines(logs, logging.WARNING)
    assert [fmt for fmt, _ in warnings] == ["HTTP Request: %s %.1f s, retry %d/%d in %.1f s"]
    debug = [args[0] for fmt, args in lines(logs, logging.DEBUG) if fmt == "I51 %s"]
    assert len(debug) == 1 and "404 Not Found" in debug[0] and "error=not_found" in debug[0]
    assert debug[0].endswith(" s") and "?" not in debug[0]


def test_success_logs_a_debug_exchange_line(http_server, logs):
    http_server.reply(Reply(200, JSON, b"[]"))
    api = make_api(server_urls(http_server))
    api.request("GET", _url(http_server, "/api/v1/thing?secret=1"), auth=False)
    (fmt, args), = [line for line in lines(logs, logging.DEBUG) if line[0] == "D5 %s"]
    assert args[0].startswith(f'GET {_url(http_server)} "HTTP/1.1 200 ') and args[0].endswith(" s")


def test_seconds_in_log_lines_ignore_the_c_locale(tmp_path):
    # Qt sets the C locale from the environment; a decimal comma must not
    # reach the seconds of the one-text lines ("D5", "I51").
    localedef = shutil.which("localedef")
    if localedef is None or subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                                           capture_output=True, timeout=60).returncode not in (0, 1):
        pytest.skip("cannot build a locale with a decimal comma")
    code = (
        "import locale, logging\n"
        "locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8')\n"
        "assert locale.localeconv()['decimal_point'] == ','\n"
        "from kelvane import settings\n"
        "from kelvane.launcher_core.server_link import installer_client as ic, http_client\n"
        "class Transport:\n"
        "    def handle_request(self, request):\n"
        "        status = 200 if str(request.url).endswith('/ok') else 404\n"
        "        return http_client.Response(status, content=b'{\"error\": \"not_found\"}', request=request)\n"
        "ticks = iter(x * 1.5 for x in range(10))\n"
        "api = ic.InstallerServerApi(settings.ServerUrls.under('http://127.0.0.1:9/'), None, api_name='A',\n"
        "                            user_agent='u', transport=Transport(), clock=lambda: next(ticks))\n"
        "records = []\n"
        "handler = logging.Handler()\n"
        "handler.emit = records.append\n"
        "logger = logging.getLogger(ic.__name__)\n"
        "logger.addHandler(handler)\n"
        "logger.setLevel(logging.DEBUG)\n"
        "api.request('GET', 'http://127.0.0.1:9/ok', auth=False)\n"
        "try:\n"
        "    api.request('GET', 'http://127.0.0.1:9/missing', auth=False, expected={'not_found'})\n"
        "except Exception:\n"
        "    pass\n"
        "for record in records:\n"
        "    print(record.getMessage())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=subprocess_env(LOCPATH=str(tmp_path)))
    assert out.returncode == 0, out.stderr
    d5, i51 = out.stdout.splitlines()
    assert d5.startswith("D5 ") and d5.endswith(" 1.5 s")
    assert i51.startswith("I51 ") and i51.endswith(" 3.0 s")


def test_server_error_text_cannot_break_a_log_line(http_server, logs):
    http_server.reply(Reply(400, JSON, b'{"error": "bad\\r\\nINFO forged line\\u2028\\u001b[31m"}'))
    api = make_api(server_urls(http_server))
    with pytest.raises(sc.ApiError) as caught:
        api.request("GET", http_server.url("/x"), auth=False)
    assert caught.value.raw_code == "bad\\r\\nINFO forged line\\u2028\\x1b[31m"
    texts = [str(caught.value)] + [record.getMessage() for record in logs.records]
    assert not any(ch in text for text in texts for ch in "\r\n\u2028\x1b")
    assert "bad\\r\\nINFO forged line" in str(caught.value)


@pytest.mark.parametrize("timeout", [None, 5.0])
def test_a_dripping_answer_ends_within_the_exchange_total(http_server, monkeypatch, timeout):
    assert ic._SHORT_TIMEOUT.total == 30.0
    monkeypatch.setattr(ic, "_SHORT_TIMEOUT", hc.Timeout(10.0, total=0.8))
    http_server.reply(Reply(200, JSON, pieces=[b"{"] + [b" "] * 40 + [b"}"], piece_delay=0.1))
    api = make_api(server_urls(http_server))
    start = time.monotonic()
    with pytest.raises(sc.ApiError) as caught:
        api.request("GET", http_server.url("/x"), auth=False, timeout=timeout)
    assert caught.value.cause == "ReadTimeout" and time.monotonic() - start < 1.5


def test_import_leaves_http_logger_levels_alone():
    code = (
        "import logging\n"
        "from kelvane.launcher_core.server_link import http_client\n"
        "logging.getLogger(http_client.REQUEST_LOGGER).setLevel(logging.DEBUG)\n"
        "from kelvane.launcher_core.server_link import installer_client\n"
        "print(logging.getLogger(http_client.REQUEST_LOGGER).level,\n"
        "      logging.getLogger(http_client.CONNECTION_LOGGER).level)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=subprocess_env())
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [str(logging.DEBUG), str(logging.NOTSET)]


def test_errors_and_logs_never_show_a_query(http_server, logs):
    http_server.reply(Reply(500, JSON, b'{"error": "internal_error"}'), Reply(200, [], b"x" * 70000))
    api = make_api(server_urls(http_server))
    for _ in range(2):
        with pytest.raises(sc.ApiError) as caught:
            api.request("GET", _url(http_server, "/file?sig=SECRET&token=T0KEN#frag"), auth=False)
        assert "SECRET" not in str(caught.value) and "T0KEN" not in str(caught.value)
        assert caught.value.url == _url(http_server, "/file")
    assert not [m for m in messages(logs) if "SECRET" in m or "T0KEN" in m]


@pytest.mark.parametrize("body, headers, ok", [
    (b"x" * 65536, [], True),
    (b"x" * 65537, [], False),
    (gzip.compress(b"\0" * 70000), [("Content-Encoding", "gzip")], False),
    (gzip.compress(b"\0" * 60000), [("Content-Encoding", "gzip")], True),
])
def test_answers_are_capped_as_received_and_decoded(http_server, body, headers, ok):
    http_server.reply(Reply(200, headers, body))
    api = make_api(server_urls(http_server))
    if ok:
        assert len(api.request("GET", _url(http_server), auth=False).content) <= 65536
    else:
        with pytest.raises(sc.ApiError) as caught:
            api.request("GET", _url(http_server), auth=False)
        assert caught.value.cause == "DecodingError" and caught.value.sent is True


def test_redirect_is_not_followed(http_server):
    http_server.reply(Reply(302, [("Location", "/elsewhere")]))
    api = make_api(server_urls(http_server))
    with pytest.raises(sc.ApiError) as caught:
        api.request("GET", _url(http_server), auth=False)
    assert caught.value.status == 302 and len(http_server.requests) == 1


@pytest.mark.parametrize("body, result", [
    (b"null", None), (b"1", None), (b'"text"', None), (b"<html>", None), (b"", None), (b"NaN", None),
    (b"[]", []), (b"{}", {}), (b'{"a": [1]}', {"a": [1]}),
])
def test_answer_json(http_server, body, result):
    http_server.reply(Reply(200, JSON, body))
    api = make_api(server_urls(http_server))
    answer = api.request("GET", _url(http_server), auth=False)
    if result is None:
        with pytest.raises(sc.ApiError) as caught:
            api.answer_json(answer)
        assert (caught.value.raw_code, caught.value.failure, caught.value.status) == (
            "invalid_answer", sc.Failure.UNREACHABLE, 200)
    else:
        assert api.answer_json(answer) == result


def test_caller_headers_are_copied_and_bearer_wins(http_server):
    http_server.reply(Reply(200, JSON, b"{}"))
    api = make_api(server_urls(http_server))
    mine = {"authorization": "Basic abc", "X-Extra": "1"}
    api.request("GET", _url(http_server), bearer="tok", headers=mine)
    seen = http_server.requests[0]
    assert seen.header("authorization") == "Bearer tok" and seen.header("x-extra") == "1"
    assert [n for n in seen.header_names() if n == "authorization"] == ["authorization"]
    assert mine == {"authorization": "Basic abc", "X-Extra": "1"}


# ---------------------------------------------------------------------------
# Sign-in and renewal after a 401


def test_sign_in_keeps_tokens_in_memory_and_lowercases_the_email(devserver):
    devserver.add_account("  Pat.Doe@Example.TEST ", "key-of-pat")
    api = make_api(server_urls(devserver), MemoryKeyStore())
    signed = api.sign_in("pat.doe@example.test", "key-of-pat")
    assert signed == sc.SignedIn("pat.doe@example.test")
    assert api._pending and api._access.value and api._generation == 1
    assert api._credentials.calls == [] and api.has_sign_in()
    body = json.loads(token_requests(devserver)[0].body)
    assert body == {"email": "pat.doe@example.test", "password": "key-of-pat"}
    assert token_requests(devserver)[0].query == {"grant_type": ["password"]}
    assert "Authorization" not in token_requests(devserver)[0].headers


def test_401_renews_once_and_resends(devserver, logs):
    api = signed_in(devserver)
    old = api._access.value
    devserver.expire_access_tokens()
    answer = api.fetch_app_link("install-1")
    assert answer == {"install_id": "install-1"} and api._access.value != old
    assert [fmt for fmt, _ in lines(logs, logging.WARNING)] == ["HTTP Request: %s, renewing the sign-in"]
    assert [r.query["grant_type"] for r in token_requests(devserver)] == [["password"], ["refresh_token"]]


def _token(access, refresh, expires_in=60):
    return json.dumps({"access_token": access, "refresh_token": refresh, "expires_in": expires_in,
                       "user": {"email": "x@y.z"}}).encode()


def test_second_401_is_the_error(http_server, logs):
    urls = server_urls(http_server)
    api = make_api(urls, MemoryKeyStore("r1"))
    http_server.reply(Reply(200, JSON, _token("a1", "r2")), Reply(401, JSON, b"{}"),
                      Reply(200, JSON, _token("a2", "r3")), Reply(401, JSON, b'{"error": "unauthorized"}'))
    with pytest.raises(sc.ApiError) as caught:
        api.request("GET", urls.app_version)
    assert caught.value.status == 401 and caught.value.raw_code == "unauthorized"
    sent = [(r.path, r.header("authorization")) for r in http_server.requests]
    assert sent == [("/api/v1/token", None), ("/api/v1/app/versions", "Bearer a1"),
                    ("/api/v1/token", None), ("/api/v1/app/versions", "Bearer a2")]
    assert [fmt for fmt, _ in lines(logs, logging.WARNING)] == [
        "HTTP Request: %s, renewing the sign-in", "HTTP Request: %s %.1f s"]


@pytest.mark.parametrize("how", ["bearer", "auth_false", "for_token"])
def test_no_renewal_when_the_token_is_not_the_clients_own(http_server, how):
    http_server.reply(Reply(401, JSON, b'{"error": "unauthorized"}'))
    urls = server_urls(http_server)
    if how == "for_token":
        api = ic.InstallerServerApi.for_token(urls, "fixed", api_name=API, user_agent="u")
        call = lambda: api.request("GET", urls.app_version)  # noqa: E731
    else:
        api = make_api(urls, MemoryKeyStore("r1"))
        options = {"bearer": "given"} if how == "bearer" else {"auth": False}
        call = lambda: api.request("GET", urls.app_version, **options)  # noqa: E731
    with pytest.raises(sc.ApiError) as caught:
        call()
    assert caught.value.status == 401 and len(http_server.requests) == 1


def test_no_sign_in_fails_before_anything_is_sent(devserver, logs):
    api = make_api(server_urls(devserver), MemoryKeyStore())
    with pytest.raises(sc.ApiError) as caught:
        api.fetch_app_link("install-1", retry=sc.Retry(3))
    error = caught.value
    assert (error.status, error.raw_code, error.failure, error.method, error.url) == (
        401, "not_signed_in", sc.Failure.SIGN_IN_REQUIRED, "POST", server_urls(devserver).token)
    assert devserver.requests == [] and lines(logs) == []


def test_failed_renewal_is_retried_as_idempotent(devserver, logs):
    clock = Clock()
    api = signed_in(devserver, clock=clock)
    clock.now += 4000
    devserver.fail("api/v1/token", 503, {"error": "service_unavailable"}, times=3)
    with pytest.raises(sc.ApiError) as caught:
        api.request("POST", server_urls(devserver).app_link_url, idempotent=False, retry=sc.Retry(3),
                    json={"install_id": "i"})
    assert caught.value.status == 503 and caught.value.url == server_urls(devserver).token
    renewals = [args for fmt, args in lines(logs, logging.WARNING)
                if fmt == "HTTP Request: %s %s needs a sign-in renewal that failed, retry %d/%d in %.1f s"]
    assert [(a[0], a[1], a[2], a[3]) for a in renewals] == [
        ("POST", server_urls(devserver).app_link_url, 2, 3), ("POST", server_urls(devserver).app_link_url, 3, 3)]
    assert devserver.requests_to("api/v1/app/link") == []
    # Each token request logged its own final line; the outer request adds none.
    finals = [args[0] for fmt, args in lines(logs, logging.WARNING) if fmt == "HTTP Request: %s %.1f s"]
    assert len(finals) == 3 and all(e.url == server_urls(devserver).token for e in finals)


# ---------------------------------------------------------------------------
# Access tokens


def test_expiry_margin_boundary(devserver):
    clock = Clock(0.0)
    api = signed_in(devserver, clock=clock)
    first = api.access_token()
    assert api._access.expires_at == devserver.config.access_ttl
    clock.now = devserver.config.access_ttl - 30.0 - 0.001
    assert api.access_token() == first and len(token_requests(devserver)) == 1
    clock.now = devserver.config.access_ttl - 30.0
    assert api.access_token() != first and len(token_requests(devserver)) == 2


def test_rejected_current_token_renews_an_older_one_does_not(devserver):
    api = signed_in(devserver)
    first = api.access_token()
    second = api.access_token(first)
    assert second != first and len(token_requests(devserver)) == 2
    assert api.access_token(first) == second and len(token_requests(devserver)) == 2


def test_concurrent_callers_with_an_expired_token_cause_one_renewal(devserver):
    clock = Clock(0.0)
    api = signed_in(devserver, clock=clock)
    clock.now = 10_000.0
    # Slow the token endpoint down so that every caller arrives while the
    # renewal is in flight.
    release = threading.Event()
    original = devserver._issue

    def slow_issue(*args):
        release.wait(5)
        return original(*args)

    devserver._issue = slow_issue
    barrier = threading.Barrier(8)
    results = []

    def caller():
        barrier.wait()
        results.append(api.access_token())

    threads = [threading.Thread(target=caller) for _ in range(8)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    release.set()
    for t in threads:
        t.join(10)
    assert len(results) == 8 and len(set(results)) == 1
    assert [r.query["grant_type"] for r in token_requests(devserver)] == [["password"], ["refresh_token"]]


def test_sign_out_during_a_renewal_wins(devserver):
    store = MemoryKeyStore()
    sleeps = Sleeps()
    api = signed_in(devserver, store, keep=True, sleep=sleeps)
    devserver.fail("api/v1/token", 503)
    sleeps.then = lambda: api.sign_out()  # between the two attempts of the renewal
    with pytest.raises(sc.ApiError) as caught:
        api.refresh(retry=sc.Retry(2))
    assert (caught.value.raw_code, caught.value.status, caught.value.failure) == (
        "signed_out", 401, sc.Failure.SIGN_IN_REQUIRED)
    assert len(token_requests(devserver)) == 3  # the renewal did reach the server
    assert (api._access, api._pending, store.key) == (None, None, None)
    assert not api.has_sign_in() and api.storage_error is False


def test_overlapping_sign_ins_the_first_to_finish_wins(devserver):
    sleeps = Sleeps()
    api = make_api(server_urls(devserver), sleep=sleeps)
    devserver.fail("api/v1/token", 503)
    winner = []
    sleeps.then = lambda: winner.append(api.sign_in(devserver.config.email, devserver.config.api_key))
    with pytest.raises(sc.ApiError) as caught:
        api.sign_in(devserver.config.email, devserver.config.api_key, retry=sc.Retry(2))
    assert caught.value.raw_code == "signed_out"
    assert winner and api._generation == 1
    assert api._access.value == devserver.access_tokens()[0]


def test_refresh_without_a_refresh_token_sends_nothing(devserver):
    for store in (None, MemoryKeyStore(), MemoryKeyStore("")):
        api = make_api(server_urls(devserver), store)
        with pytest.raises(sc.ApiError) as caught:
            api.refresh()
        assert (caught.value.status, caught.value.raw_code, caught.value.method, caught.value.url) == (
            401, "not_signed_in", "POST", server_urls(devserver).token)
    assert devserver.requests == []


def test_used_refresh_token_is_refused_with_its_code(devserver):
    api = signed_in(devserver)
    used = api._pending
    api.refresh()  # presents `used`; the server rotates it
    assert api._pending != used
    with pytest.raises(sc.ApiError) as caught:
        make_api(server_urls(devserver), MemoryKeyStore(used)).refresh()
    assert caught.value.error == sc.ErrorCode.REFRESH_TOKEN_ALREADY_USED
    assert caught.value.failure == sc.Failure.SIGN_IN_REQUIRED


# ---------------------------------------------------------------------------
# The credential store


def test_keep_sign_in_write_failure_keeps_the_token_pending(devserver):
    store = MemoryKeyStore()
    api = make_api(server_urls(devserver), store)
    api.keep_sign_in()
    assert store.calls == []  # nothing pending: no store call
    api.sign_in(devserver.config.email, devserver.config.api_key)
    pending = api._pending
    store.fail = {"write"}
    with pytest.raises(auth_types.AuthStorageError):
        api.keep_sign_in()
    assert api._pending == pending and api.storage_error is False
    store.fail = set()
    api.keep_sign_in()
    assert (store.key, api._pending, api.storage_error) == (pending, None, False)


def test_renewal_writes_to_where_the_sign_in_lives(devserver):
    # Stored: the rotated token goes to the store.
    store = MemoryKeyStore()
    api = signed_in(devserver, store, keep=True)
    stored = store.key
    api.refresh()
    assert store.key not in (None, stored) and api._pending is None and api.storage_error is False
    # Fresh (between sign_in and keep_sign_in): it replaces the pending one.
    api.sign_in(devserver.config.email, devserver.config.api_key)
    pending, calls = api._pending, list(store.calls)
    api.refresh()
    assert api._pending not in (None, pending) and store.calls == calls


def test_renewal_that_cannot_store_the_rotated_token_carries_on_in_memory(devserver):
    store = MemoryKeyStore()
    api = signed_in(devserver, store, keep=True)
    old_access = api._access
    store.fail = {"write"}
    api.refresh()
    assert api.storage_error is True and api._access != old_access
    # The next renewal presents the rotated token, not the used stored one.
    assert api._pending is not None
    api.refresh()
    assert api.storage_error is True
    store.fail = set()
    api.keep_sign_in()
    assert api.storage_error is False and store.key and api._pending is None
    api.refresh()


def test_sign_out_absorbs_a_failed_deletion(devserver):
    store = MemoryKeyStore()
    api = signed_in(devserver, store, keep=True)
    store.fail = {"delete"}
    job = api.sign_out()
    assert isinstance(job, ic.ServerSignOut) and isinstance(job, sc.SignOutJob)
    assert api.storage_error is True and (api._access, api._pending) == (None, None)
    assert api.has_sign_in()  # the store still holds its token
    store.fail = set()
    api.sign_out()
    assert api.storage_error is False and not api.has_sign_in()


def test_forget_and_has_sign_in_pass_store_failures_on(devserver):
    store = MemoryKeyStore("stored-token")
    api = make_api(server_urls(devserver), store)
    api.forget_sign_in(keep_in_memory=True)
    assert (api._pending, store.key, api._generation) == ("stored-token", None, 0)
    assert api.has_sign_in()
    api.forget_sign_in()
    assert (api._pending, api._generation) == (None, 1)
    store.fail = {"read"}
    with pytest.raises(auth_types.AuthStorageError):
        api.has_sign_in()
    with pytest.raises(auth_types.AuthStorageError):
        api.refresh()
    store.fail = {"delete"}
    api.sign_in(devserver.config.email, devserver.config.api_key)
    with pytest.raises(auth_types.AuthStorageError):
        api.forget_sign_in()
    assert (api._access, api._pending) == (None, None)


def test_a_stored_key_without_a_truth_value_raises_its_own_error(devserver):
    class Broken(str):
        def __bool__(self):
            raise LookupError("no truth value")

    store = MemoryKeyStore(Broken("stored-token"))
    api = make_api(server_urls(devserver), store)
    with pytest.raises(LookupError):
        api.has_sign_in()
    with pytest.raises(LookupError):
        api.refresh()


# ---------------------------------------------------------------------------
# The token answer


def _token_body(**changes):
    answer = {"access_token": "acc", "refresh_token": "ref", "expires_in": 3600, "user": {"email": "a@b.c"}}
    for key, value in changes.items():
        if value is KeyError:
            answer.pop(key)
        else:
            answer[key] = value
    return json.dumps(answer).encode()


@pytest.mark.parametrize("body, expires", [
    (_token_body(), 3600.0),
    (_token_body(access_token="with space"), 3600.0),
    (_token_body(refresh_token="\t\u00e9"), 3600.0),
    (_token_body(expires_in="3600"), 3600.0),
    (_token_body(expires_in=" 1.5e3 "), 1500.0),
    (_token_body(expires_in=0), 0.0),
    (_token_body(expires_in=-5), -5.0),
    (_token_body(access_token="tab\there"), None),
    (_token_body(access_token="del\x7f"), None),
    (_token_body(access_token="caf\u00e9"), None),
    (_token_body(access_token=""), None),
    (_token_body(access_token=7), None),
    (_token_body(refresh_token=""), None),
    (_token_body(refresh_token=KeyError), None),
    (_token_body(expires_in="soon"), None),
    (_token_body(expires_in="inf"), None),
    (_token_body(expires_in="nan"), None),
    (_token_body(expires_in="1e999"), None),
    (_token_body(expires_in=True), None),
    (_token_body(expires_in=None), None),
    (_token_body(user={"email": "  "}), None),
    (_token_body(user="a@b.c"), None),
    (_token_body(user=KeyError), None),
    (_token_body(user={"email": "a\ud800@b.c"}), None),  # lone surrogates: no UTF-8 form
    (_token_body(refresh_token="r\udfff"), None),
    (b'{"access_token": "acc", "refresh_token": "ref", "expires_in": 1e400, "user": {"email": "a@b.c"}}', None),
    (b'{"access_token": "acc", "refresh_token": "ref", "expires_in": 1' + b"0" * 400
     + b', "user": {"email": "a@b.c"}}', None),
    (b"[]", None),
])
def test_token_answer_validation(http_server, body, expires):
    http_server.reply(Reply(200, JSON, body))
    clock = Clock(100.0)
    api = make_api(server_urls(http_server), clock=clock)
    if expires is None:
        with pytest.raises(sc.ApiError) as caught:
            api.sign_in("a@b.c", "key")
        assert (caught.value.raw_code, caught.value.failure, caught.value.status) == (
            "invalid_answer", sc.Failure.UNREACHABLE, 200)
        assert (api._access, api._pending, api._generation) == (None, None, 0)
    else:
        assert api.sign_in("a@b.c", "key") == sc.SignedIn("a@b.c")
        assert api._access.expires_at == 100.0 + expires


@pytest.mark.parametrize("status, body, failure, raw", [
    (400, b"{}", sc.Failure.SIGN_IN_REQUIRED, None),
    (401, b"<html>", sc.Failure.SIGN_IN_REQUIRED, None),
    (400, b'{"error": "weird"}', sc.Failure.SIGN_IN_REQUIRED, "weird"),
    (401, b'{"error": "invalid_credentials"}', sc.Failure.SIGN_IN_REQUIRED, "invalid_credentials"),
    (401, b'{"error": "account_revoked"}', sc.Failure.ACCESS_REFUSED, "account_revoked"),
    (400, b'{"error": "invalid_request"}', sc.Failure.REJECTED, "invalid_request"),
    (503, b"{}", sc.Failure.UNREACHABLE, None),
    (403, b"{}", sc.Failure.REJECTED, None),
])
def test_token_endpoint_refusals_are_reclassified(http_server, status, body, failure, raw):
    http_server.reply(Reply(status, JSON + [("Retry-After", "5")], body))
    api = make_api(server_urls(http_server))
    with pytest.raises(sc.ApiError) as caught:
        api.sign_in("a@b.c", "the-api-key")
    error = caught.value
    assert (error.status, error.failure, error.raw_code, error.method) == (status, failure, raw, "POST")
    assert error.url == server_urls(http_server).token and "the-api-key" not in str(error)
    if status in (400, 401):
        assert error.retry_after is None  # made anew: only the listed fields are carried
    else:
        assert error.retry_after == 5.0


def test_devserver_refusals(devserver):
    api = make_api(server_urls(devserver))
    with pytest.raises(sc.ApiError) as caught:
        api.sign_in(devserver.config.email, "wrong-key")
    assert caught.value.error == sc.ErrorCode.INVALID_CREDENTIALS
    devserver.accounts[devserver.config.email].revoked = True
    with pytest.raises(sc.ApiError) as caught:
        api.sign_in(devserver.config.email, devserver.config.api_key)
    assert caught.value.failure == sc.Failure.ACCESS_REFUSED


# ---------------------------------------------------------------------------
# App versions and app link


def _ordered(body: bytes):
    return json.loads(body, object_pairs_hook=list)


@pytest.mark.parametrize("options, keys", [
    ({}, ["install_id"]),
    ({"app_version": "1.2.0", "platform": "linux-x86_64"}, ["install_id", "app_version", "platform"]),
    ({"app_version": "1.2.0", "platform": "linux-x86_64", "want_link": True},
     ["install_id", "app_version", "platform", "want_link"]),
])
def test_app_link_body(devserver, options, keys):
    api = signed_in(devserver)
    api.fetch_app_link("install-7", **options)
    sent = _ordered(devserver.requests_to("api/v1/app/link")[0].body)
    assert [k for k, _ in sent] == keys
    assert dict(sent).get("want_link", True) is True


@pytest.mark.parametrize("options", [
    {"app_version": "1.2.0"}, {"platform": "linux-x86_64"}, {"want_link": True},
])
def test_app_link_argument_rule(devserver, options):
    api = make_api(server_urls(devserver))
    with pytest.raises(ValueError, match="^app_version and platform go together, and want_link needs both$"):
        api.fetch_app_link("install-7", **options)
    assert devserver.requests == []


def test_app_link_names_a_download_under_the_archive_prefix(devserver):
    release = devserver.add_release("1.2.0", b"archive bytes", platform="linux-x86_64")
    api = signed_in(devserver)
    answer = api.fetch_app_link("install-7", app_version="1.2.0", platform="linux-x86_64", want_link=True)
    link = sc.parse_app_link(answer["app"])
    assert link.sha256 == release.sha256 and link.url.startswith(server_urls(devserver).app_archive)


def test_app_versions_is_never_signed_in(devserver):
    devserver.add_release("1.2.0", b"a", platform="linux-x86_64")
    api = signed_in(devserver)
    answer = api.app_versions("linux-x86_64", 1)
    assert answer["current"]["version"] == "1.2.0" and answer["newer"] is None
    seen = devserver.requests_to("api/v1/app/versions")[0]
    assert "Authorization" not in seen.headers and seen.query == {"platform": ["linux-x86_64"], "launcher": ["1"]}


def test_app_versions_401_and_answers(http_server):
    http_server.reply(Reply(401, JSON, b"{}"), Reply(200, JSON, b'[{"version": "1"}]'), Reply(200, JSON, b"7"))
    api = make_api(server_urls(http_server), MemoryKeyStore("r"))
    with pytest.raises(sc.ApiError) as caught:
        api.app_versions("p", 1)
    assert caught.value.status == 401 and len(http_server.requests) == 1
    assert api.app_versions("p", 1) == [{"version": "1"}]
    with pytest.raises(sc.ApiError) as caught:
        api.app_versions("p", 1)
    assert caught.value.raw_code == "invalid_answer"


def test_unreachable_server_one_attempt_and_a_final_warning(logs):
    urls = settings.ServerUrls.under(f"http://127.0.0.1:{free_port()}/")
    sleeps = Sleeps()
    api = make_api(urls, sleep=sleeps)
    with pytest.raises(sc.ApiError) as caught:
        api.app_versions("p", 1)
    assert caught.value.failure == sc.Failure.UNREACHABLE and sleeps == []
    assert [fmt for fmt, _ in lines(logs, logging.WARNING)] == ["HTTP Request: %s %.1f s"]


# ---------------------------------------------------------------------------
# Server sign-out


def test_sign_out_job_without_a_token_sends_nothing(devserver, logs):
    api = make_api(server_urls(devserver))
    job = api.sign_out()
    assert job._access is None and job._api is api
    job.run()
    assert devserver.requests == [] and lines(logs, logging.DEBUG) == [("I50 %s", (API,))]


def test_sign_out_job_uses_expires_at_without_margin(devserver, logs):
    clock = Clock(0.0)
    api = signed_in(devserver, clock=clock)
    job = api.sign_out()
    clock.now = job._access.expires_at
    job.run()
    assert devserver.requests_to("api/v1/logout") == [] and ("I50 %s", (API,)) in lines(logs, logging.DEBUG)
    clock.now = job._access.expires_at - 1.0
    job.run()
    (seen,) = devserver.requests_to("api/v1/logout")
    assert seen.method == "POST" and seen.body == b"" and seen.headers["Authorization"] == (
        f"Bearer {job._access.value}")
    assert job._access.value not in devserver.access_tokens()  # the server dropped it


def test_sign_out_job_swallows_refusal_and_unreachable_server(devserver, logs):
    api = signed_in(devserver)
    job = api.sign_out()
    api.sign_in(devserver.config.email, devserver.config.api_key)
    current = api._access
    devserver.fail("api/v1/logout", 401, {"error": "unauthorized"})
    job.run()
    assert len(devserver.requests_to("api/v1/logout")) == 1 and len(token_requests(devserver)) == 2
    assert api._access == current and job._access != current
    port = devserver.port
    devserver.stop()
    job.run()
    assert [fmt for fmt, _ in lines(logs, logging.WARNING)] == ["HTTP Request: %s %.1f s"] * 2
    assert f":{port}" in str(lines(logs, logging.WARNING)[-1][1][0])


# ---------------------------------------------------------------------------
# The server link package


def test_current_builds_one_client_from_the_settings(tmp_path):
    code = (
        "from kelvane.launcher_core import server_link as s\n"
        "from kelvane import settings\n"
        "a = s.current()\n"
        "assert a is s.current()\n"
        "assert a.urls == settings.server_urls() and a.api_name == settings.KELVANE_API_NAME\n"
        "from kelvane.launcher_core.credential_store import KeyringKeyStore\n"
        "assert type(a._credentials) is KeyringKeyStore\n"
        "print(a.urls.token)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         env=subprocess_env(KELVANE_SERVER_URL="http://127.0.0.1:9/base/"))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "http://127.0.0.1:9/base/api/v1/token"


# A daemon thread ended at interpreter exit inside Python code that a request
# or a sign-in operation runs (support.exit_probe) parks there: no unwind
# through the client's frames, and none out of a catch handler. The client
# answers through a transport, or meets a refused connection.
EXIT_API = """
import json, logging
from kelvane import settings
from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import http_errors
from kelvane.launcher_core.server_link import installer_client as ic
CLOSED = "http://127.0.0.1:9/"

class Transport:
    def __init__(self, status, body):
        self.status, self.body = status, body
    def handle_request(self, request):
        return hc.Response(self.status, content=json.dumps(self.body).encode(), request=request)

def make_api(transport=None, credentials=None):
    return ic.InstallerServerApi(settings.ServerUrls.under(CLOSED), credentials, api_name="Exit",
                                 user_agent="kelvane-test/1", transport=transport)
""" + PAUSING_IMPORTS

EXIT_PROBES = {
    # The retry loop tells an ApiError from other failures.
    "failure of a request": (EXIT_API + ARM_AT_TRANSPORT_ERROR + """
api = make_api()
""", "api.request('GET', CLOSED + 'x', auth=False)"),
    # A refused refresh token is remade as "sign in again"; armed by the
    # request's last log line.
    "refused renewal": (EXIT_API + """
class Arm(logging.Handler):
    def emit(self, record):
        _armed.append(True)
logging.getLogger(ic.__name__).addHandler(Arm())
class Keys:
    def read_key(self):
        return "refresh-token"
api = make_api(Transport(401, {"error": "invalid_grant"}), Keys())
""", "api.refresh()"),
    # The new access token is a record, made by its Python __init__.
    "access token of a sign-in": (EXIT_API + """
api = make_api(Transport(200, {"user": {"email": "a@b.c"}, "access_token": "t", "refresh_token": "r",
                               "expires_in": 3600}))
_init = ic.AccessToken.__init__
def init(self, *args, **kwargs):
    pause()
    _init(self, *args, **kwargs)
ic.AccessToken.__init__ = init
""", "api.sign_in('a@b.c', 'key')"),
    # The caller's expected codes are compared with the error's code.
    "expected codes": (EXIT_API + """
class Code:
    def __eq__(self, other):
        pause()
        return False
    __hash__ = object.__hash__
api = make_api()
""", "api.request('GET', CLOSED + 'x', auth=False, expected=(Code(),))"),
    # An error answer's ApiError comes out of Python code, whose traceback
    # alone keeps the raising frame, and so its local, alive: the retry loop
    # lets go of that error before its pause, and the local's finalizer runs
    # there.
    "an error let go after a failed request": (EXIT_API + """
from kelvane.shared_contracts import server_contract as sc
class Held:
    def __del__(self):
        pause()
_error_from_response = http_errors.error_from_response
def error_from_response(*args):
    held = Held()
    raise _error_from_response(*args)
http_errors.error_from_response = error_from_response
api = make_api(Transport(503, {"error": "busy"}))
retry = sc.Retry(attempts=2, first_wait=0.05, max_wait=0.05)
""", "api.request('GET', CLOSED + 'x', auth=False, retry=retry)"),
    # A body read that fails, and then the answer's close() too: the read's
    # error, whose traceback alone keeps the reading frame and its local
    # alive, is let go as the close's failure goes on.
    "a read failure let go as the close fails": (EXIT_API + """
class Held:
    def __del__(self):
        pause()
class Answer:
    request = None
    is_consumed = False
    def iter_raw(self):
        return self
    def __iter__(self):
        return self
    def __next__(self):
        held = Held()
        raise hc.ReadError("connection reset")
    def close(self):
        raise OSError("already closed")
""", "ic._read_bounded(Answer())"),
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_a_request_parks(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
