"""HTTP error answers and transport failures as ApiError records."""

from __future__ import annotations

import json

import pytest

from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import http_errors as he
from kelvane.shared_contracts import server_contract as sc
from support.exit_probe import ended_inside
from support.http_server import Reply, free_port, http_server  # noqa: F401

API = "Kelvane API"


@pytest.fixture(scope="module")
def client():
    with hc.Client() as c:
        yield c


def answer(client, status=400, body=b"", headers=None, url="https://user:pw@api.example:8443/v1/token?x=1#f"):
    request = client.build_request("POST", url)
    return request, hc.Response(status, headers or {}, body, request, http_version="HTTP/1.1")


@pytest.mark.parametrize(
    "url, expected",
    [
        ("https://user:secret@api.example:8443/v1/token?grant=x&key=k#frag", "https://api.example:8443/v1/token"),
        ("https://a@b@host.example/p", "https://host.example/p"),
        ("https://host.example", "https://host.example"),
        ("https://host.example/", "https://host.example/"),
        ("http://host.example?only=query", "http://host.example"),
        ("http://user:pw@[::1]:8080/path?q#f", "http://[::1]:8080/path"),
        ("https://[2001:db8::1]/x", "https://[2001:db8::1]/x"),
        ("HTTPS://Host.Example/Path", "HTTPS://Host.Example/Path"),
        ("https://host/p%20q?x", "https://host/p%20q"),
        ("https://[not-closed/p?x", "https://[not-closed/p"),  # splits, never fails
    ],
)
def test_redact_url(url, expected):
    assert he.redact_url(url) == expected


@pytest.mark.parametrize(
    "body, error, raw",
    [
        ({"error": "", "error_code": "unknown", "code": 42, "msg": "invalid_request"}, sc.ErrorCode.INVALID_REQUEST,
         "invalid_request"),
        ({"error": "unauthorized", "msg": "something else"}, sc.ErrorCode.UNAUTHORIZED, "unauthorized"),
        ({"error": "Unauthorized"}, None, "Unauthorized"),
        ({"msg": "Token expired, please sign in"}, None, "Token expired, please sign in"),
        ({"error": "Unknown"}, None, "Unknown"),  # only exactly "unknown" is passed over
        ({"error": None, "error_code": ["x"], "code": {"a": 1}, "msg": True}, None, None),
        ({"error_code": "daily_quota", "code": "not_found"}, sc.ErrorCode.DAILY_QUOTA, "daily_quota"),
        ({"code": "not_found"}, sc.ErrorCode.NOT_FOUND, "not_found"),
        ({"error": "brand_new_code"}, None, "brand_new_code"),
        ({}, None, None),
    ],
)
def test_error_code_candidates(body, error, raw):
    got_error, got_raw, details = he.parse_error_body(body)
    assert got_error is error and got_raw == raw and details == {}


@pytest.mark.parametrize(
    "details, expected",
    [
        ({"retry": 3, "nested": {"a": [1, 2]}}, {"retry": 3, "nested": {"a": [1, 2]}}),
        ('{"field": "email"}', {"field": "email"}),
        ("[1, 2]", {}),
        ('"text"', {}),
        ("not json at all", {}),
        ("NaN", {}),
        ('{"x": NaN}', {}),
        ("[" * 100_000 + "]" * 100_000, {}),  # nesting past the decoder's bound
        ('{"a":' * 50_000 + "1" + "}" * 50_000, {}),
        ([1, 2], {}),
        (7, {}),
        (None, {}),
    ],
)
def test_details(details, expected):
    assert he.parse_error_body({"error": "invalid_request", "details": details})[2] == expected


def test_details_object_is_taken_unchanged():
    details = {"k": "v"}
    assert he.parse_error_body({"details": details})[2] is details


@pytest.mark.parametrize("body", [None, [{"error": "unauthorized"}], "unauthorized", 42, True, 1.5])
def test_body_that_is_not_an_object_gives_nothing(body):
    assert he.parse_error_body(body) == (None, None, {})


@pytest.mark.parametrize(
    "value, expected",
    [
        ("120", 120.0),
        ("0", 0.0),
        ("007", 7.0),
        ("", None),
        ("1.5", None),
        ("-5", None),
        ("+5", None),
        (" 120", None),
        ("120 ", None),
        ("1e3", None),
        ("١٢٠", None),  # Arabic-Indic digits
        ("²", None),
        ("１２０", None),  # full-width digits
        ("Wed, 21 Oct 2015 07:28:00 GMT", None),
    ],
)
def test_retry_after(client, value, expected):
    _, response = answer(client, 503, b"", {"Retry-After": value})
    error = he.error_from_response(API, response.request, response)
    assert error.retry_after == expected
    if expected is not None:
        assert isinstance(error.retry_after, float)


def test_error_from_response_fields(client):
    body = json.dumps({"error": "invalid_credentials", "details": '{"attempts_left": 2}'}).encode()
    request, response = answer(client, 401, body, {"Content-Type": "application/json"})
    error = he.error_from_response(API, request, response)
    assert isinstance(error, sc.ApiError)
    assert (error.api_name, error.method, error.url) == (API, "POST", "https://api.example:8443/v1/token")
    assert (error.status, error.http_version) == (401, "HTTP/1.1")
    assert error.error is sc.ErrorCode.INVALID_CREDENTIALS and error.raw_code == "invalid_credentials"
    assert dict(error.details) == {"attempts_left": 2}
    assert error.sent is True and error.cause is None and error.retry_after is None
    assert error.failure is sc.Failure.SIGN_IN_REQUIRED
    assert "pw" not in str(error) and "x=1" not in str(error)


@pytest.mark.parametrize(
    "body",
    [b"", b"<html><body>Bad Gateway</body></html>", b'{"error": "unauth', b"\xff\xfe{}", b"[1, 2]", b'"text"',
     b"[" * 100_000, b"null"],
)
def test_error_from_response_with_a_body_that_says_nothing(client, body):
    request, response = answer(client, 502, body, {"Retry-After": "30"})
    error = he.error_from_response(API, request, response)
    assert (error.error, error.raw_code, dict(error.details)) == (None, None, {})
    assert (error.status, error.http_version, error.retry_after) == (502, "HTTP/1.1", 30.0)
    assert error.failure is sc.Failure.UNREACHABLE


def test_error_from_response_decodes_a_compressed_answer(client, http_server):
    import gzip

    body = gzip.compress(json.dumps({"error": "service_unavailable"}).encode())
    http_server.reply(Reply(503, [("Content-Encoding", "gzip"), ("Retry-After", "5")], body))
    request = client.build_request("GET", http_server.url("/v1/versions?token=t"))
    response = client.send(request)
    error = he.error_from_response(API, request, response)
    assert error.error is sc.ErrorCode.SERVICE_UNAVAILABLE and error.failure is sc.Failure.TRY_LATER
    assert error.url == http_server.url("/v1/versions") and error.retry_after == 5.0


@pytest.mark.parametrize(
    "kind, sent",
    [
        (hc.ConnectError, False),
        (hc.ConnectTimeout, False),
        (hc.ReadTimeout, True),
        (hc.WriteTimeout, True),
        (hc.ReadError, True),
        (hc.WriteError, True),
        (hc.RemoteProtocolError, True),
        (hc.DecodingError, True),
        (hc.TransportError, True),
    ],
)
def test_transport_error(kind, sent):
    error = he.transport_error(API, "GET", "https://u:p@host/v1/app?sig=s", kind("boom"))
    assert isinstance(error, sc.ApiError)
    assert (error.api_name, error.method, error.url) == (API, "GET", "https://host/v1/app")
    assert error.sent is sent and error.cause == kind.name
    assert error.status is None and error.http_version is None and error.retry_after is None
    assert error.error is None and error.raw_code is None and dict(error.details) == {}
    assert error.failure is sc.Failure.UNREACHABLE


def test_kinds_derived_from_a_connect_failure_count_as_connect_failures():
    class TlsRefused(hc.ConnectError):
        pass

    error = he.transport_error(API, "POST", "https://host/t", TlsRefused("x"))
    assert error.sent is False and error.cause == "TlsRefused"


def test_real_failures_become_records(client, http_server):
    url = f"http://127.0.0.1:{free_port()}/v1/token"
    with pytest.raises(hc.TransportError) as refused:
        client.send(client.build_request("POST", url))
    error = he.transport_error(API, "POST", url, refused.value)
    assert error.sent is False and error.cause == "ConnectError"

    http_server.reply(Reply(200, body=b"x" * 1000, cut_after=10))
    with pytest.raises(hc.TransportError) as cut:
        client.send(client.build_request("GET", http_server.url("/file")))
    error = he.transport_error(API, "GET", http_server.url("/file"), cut.value)
    assert error.sent is True and error.cause == "ReadError"


def test_api_error_is_reached_at_call_time(monkeypatch, client):
    class Recorded(sc.ApiError):
        pass

    monkeypatch.setattr(sc, "ApiError", Recorded)
    request, response = answer(client, 404)
    assert type(he.error_from_response(API, request, response)) is Recorded
    assert type(he.transport_error(API, "GET", "http://h/", hc.ReadError("x"))) is Recorded


# A daemon thread ended at interpreter exit inside Python code that an error
# record's making runs (support.exit_probe) parks there.
EXIT_PROBES = {
    # The code's member is checked by its value, a property (of every Enum).
    "value of an error code": ("""
from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import http_errors as he
from kelvane.shared_contracts import server_contract as sc
class Member:
    @property
    def value(self):
        pause()
        return "busy"
sc.ErrorCode = lambda raw: Member()
request = hc.Client().build_request("GET", "http://127.0.0.1:9/x")
answer = hc.Response(503, content=b'{"error": "busy"}', request=request)
""", "he.error_from_response('Exit', request, answer)"),
    # The member is found by calling the enumeration (EnumType.__call__ is
    # Python code).
    "member of an error code": ("""
from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import http_errors as he
from kelvane.shared_contracts import server_contract as sc
def error_code(raw):
    pause()
    raise ValueError(raw)
sc.ErrorCode = error_code
request = hc.Client().build_request("GET", "http://127.0.0.1:9/x")
answer = hc.Response(503, content=b'{"error": "busy"}', request=request)
""", "he.error_from_response('Exit', request, answer)"),
    # The API's error is built by calling its class.
    "error built": ("""
from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import http_errors as he
from kelvane.shared_contracts import server_contract as sc
def api_error(*args, **kwargs):
    pause()
sc.ApiError = api_error
request = hc.Client().build_request("GET", "http://127.0.0.1:9/x")
answer = hc.Response(503, content=b'{"error": "busy"}', request=request)
""", "he.error_from_response('Exit', request, answer)"),
    # A URL that is no str is redacted from its str().
    "URL object": ("""
from kelvane.launcher_core.server_link import http_errors as he
class Url:
    def __str__(self):
        pause()
        return "http://127.0.0.1:9/x"
""", "he.redact_url(Url())"),
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_an_error_record_parks(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
