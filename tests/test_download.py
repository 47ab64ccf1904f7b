"""The resumable download of the installer client, against the development
installer server (ranges, entity tags, fault switches) and the scripted HTTP
server (exact answer sequences), both on loopback."""

from __future__ import annotations

import contextlib
import hashlib
import json
import logging
import os
import random
import shutil
import signal
import socket
import threading
import time

import pytest

from support.devserver import devserver, server_urls  # noqa: F401  (fixture)
from support.download import Clock, Sleeps
from support.exit_probe import ARM_AT_TRANSPORT_ERROR, PAUSING_IMPORTS, ended_inside
from support.http_server import Reply, http_server  # noqa: F401  (fixture)

from kelvane.launcher_core.server_link import http_client as hc
from kelvane.launcher_core.server_link import installer_client as ic
from kelvane.shared_contracts import server_contract as sc

LOGGER_NAME = "kelvane.launcher_core.server_link.installer_client"
RETRY_LINE = "HTTP Request: %s %.1f s at %d bytes, retry %d/%d in %.1f s"
FINAL_LINE = "HTTP Request: %s %.1f s at %d bytes"
NAME = "kelvane-app-1.0.tar.zst"


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def make_api(server, **options):
    options.setdefault("clock", Clock())
    options.setdefault("sleep", Sleeps())
    return ic.InstallerServerApi(server_urls(server), None, api_name="Test API", user_agent="kelvane-test/1",
                                 **options)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def download_lines(caplog):
    """(format, args) of this module's "... at %d bytes" warnings."""
    return [(r.msg, r.args) for r in caplog.records
            if r.name == LOGGER_NAME and r.levelno == logging.WARNING and "bytes" in r.msg]


def archive_requests(server):
    return server.requests_to("download/" + NAME)


class Recorder:
    """Progress, room requests and answer checks in the order they came."""

    def __init__(self) -> None:
        self.events: list[tuple] = []

    def progress(self, done, total):
        self.events.append(("progress", done, total))

    def reserve(self, path, size):
        self.events.append(("reserve", os.fspath(path), size))

    def check(self, answer):
        self.events.append(("check", answer.status_code))

    def of(self, kind):
        return [e[1:] for e in self.events if e[0] == kind]


# ---------------------------------------------------------------------------
# Resume, restart and the answer checks


def test_resume_appends_from_the_partial_target(devserver, tmp_path):
    data = os.urandom(2000)
    link = devserver.add_file(NAME, data)
    target = tmp_path / "app.part"
    target.write_bytes(data[:1000])
    seen = Recorder()

    assert make_api(devserver).download_app(link, target, progress=seen.progress) == sha(data)

    assert target.read_bytes() == data
    (request,) = archive_requests(devserver)
    assert request.headers["Range"] == "bytes=1000-"
    assert request.headers["Accept-Encoding"] == "identity"
    assert "If-Range" not in request.headers and "Authorization" not in request.headers
    progress = seen.of("progress")
    assert progress[0][0] > 1000 and progress[-1] == (2000, 2000)
    assert all(total == 2000 for _, total in progress)
    assert [done for done, _ in progress] == sorted({done for done, _ in progress})


def test_whole_file_answer_restarts_and_later_attempts_send_if_range(devserver, tmp_path, logs):
    data = os.urandom(300_000)
    link = devserver.add_file(NAME, data)
    target = tmp_path / "app.part"
    target.write_bytes(b"stale" * 20_000)  # 100 000 bytes of an older file
    devserver.faults.ignore_range = 1
    devserver.faults.cut_after = [200_000]
    seen = Recorder()

    assert make_api(devserver).download_app(link, target, progress=seen.progress) == sha(data)

    assert target.read_bytes() == data
    first, second = archive_requests(devserver)
    assert first.headers["Range"] == "bytes=100000-" and "If-Range" not in first.headers
    assert second.headers["Range"] == "bytes=200000-"
    assert second.headers["If-Range"] == devserver.etag(NAME)
    progress = seen.of("progress")
    assert progress[0][0] <= 200_000 and progress[-1] == (300_000, 300_000)
    assert all(total == 300_000 for _, total in progress)
    # The restart brought the file past what was on disk: a gain.
    ((_, args),) = download_lines(logs)
    assert args[2:5] == (200_000, 1, 5)


@pytest.mark.parametrize("content_range", [[("Content-Range", "bytes 900-1999/2000")], []],
                         ids=["misplaced", "missing"])
def test_misplaced_range_deletes_the_target_and_starts_over(http_server, tmp_path, logs, content_range):
    data = os.urandom(2000)
    wrong = Reply(206, content_range, data[900:])
    http_server.reply(wrong, Reply(200, [("ETag", '"v1"')], data))
    target = tmp_path / "app.part"
    target.write_bytes(data[:1000])
    api = make_api(http_server)

    assert api.download(http_server.url("/f"), target, auth=False) == sha(data)

    assert target.read_bytes() == data
    first, second = http_server.requests
    assert first.header("Range") == "bytes=1000-"
    assert second.header("Range") is None and second.header("If-Range") is None
    ((fmt, args),) = download_lines(logs)
    assert fmt == RETRY_LINE
    error = args[0]
    assert (error.raw_code, error.failure, error.status) == ("invalid_range", sc.Failure.UNREACHABLE, 206)
    # The 1000 bytes found on disk count as a gain: the budget starts afresh.
    assert args[2:] == (1000, 1, 5, 1.0)
    assert api._sleeper.pauses == [1.0]


V1, V2 = os.urandom(3000), os.urandom(3000)


@pytest.mark.parametrize("on_disk, etag, first", [
    # 206 to a request without Range, starting further on.
    (b"", None, Reply(206, [("Content-Range", "bytes 1000-2999/3000")], V2[1000:])),
    # 206 of another version than the If-Range named.
    (V1[:1000], '"v1"', Reply(206, [("Content-Range", "bytes 1000-2999/3000"), ("ETag", '"v2"')], V2[1000:])),
    # 416 whose total is not the size on disk.
    (V1[:2000], '"v1"', Reply(416, [("Content-Range", "bytes */3000")])),
    # 416 that does not say how long the file is: the bytes on disk are unconfirmed.
    (V1[:2000], '"v1"', Reply(416)),
    # A tag that cannot go out as If-Range: a part must show that it is of the same version.
    (V1[:1000], '"v\u00e9"', Reply(206, [("Content-Range", "bytes 1000-2999/3000"), ("ETag", '"v2"')], V2[1000:])),
    (V1[:1000], '"v\u00e9"', Reply(206, [("Content-Range", "bytes 1000-2999/3000")], V2[1000:])),
    # ... nor does a 416 confirm the bytes on disk without that tag: they may be of another version.
    (V1[:2000], '"v\u00e9"', Reply(416, [("Content-Range", "bytes */2000")])),
    # 206 without Content-Range to a request without Range: which part is it?
    (b"", None, Reply(206, [], V2[1000:])),
    # A body longer than the range it names.
    (V1[:1000], None, Reply(206, [("Content-Range", "bytes 1000-1999/3000")], V2[1000:])),
], ids=["no_range", "other_version", "416_other_size", "416_no_size", "unsent_tag_other_version",
        "unsent_tag_no_tag", "unsent_tag_416", "206_no_range_unasked", "longer_than_range"])
def test_an_answer_that_is_not_our_file_restarts_from_zero(http_server, tmp_path, logs, on_disk, etag, first):
    http_server.reply(first, Reply(200, [("ETag", '"v2"')], V2))
    target = tmp_path / "app.part"
    target.write_bytes(on_disk)
    api = make_api(http_server)

    assert api.download(http_server.url("/f"), target, auth=False, etag=etag) == sha(V2)

    assert target.read_bytes() == V2
    asked, again = http_server.requests
    assert asked.header("If-Range") == (etag if on_disk and etag and etag.isascii() else None)
    assert again.header("Range") is None
    ((fmt, args),) = download_lines(logs)
    assert fmt == RETRY_LINE and (args[0].raw_code, args[0].status) == ("invalid_range", first.status)


@pytest.mark.parametrize("on_disk, short, status", [(0, False, 206), (1000, False, 206), (1000, True, 206),
                                                    (1000, False, 203)],
                         ids=["unasked", "resumed", "body_short_of_its_range", "other_2xx_part"])
def test_a_part_that_ends_before_the_file_asks_for_the_rest(http_server, tmp_path, logs, on_disk, short, status):
    def part(first, last, end, status=206):
        # With `short`, a chunked body (nothing to tell its length by) that stops before its range does.
        return Reply(status, [("Content-Range", f"bytes {first}-{last - 1}/3000")], V1[first:end], chunked=short)

    http_server.reply(part(on_disk, 3000 if short else 2000, 2000, status), part(2000, 3000, 3000))
    target = tmp_path / "app.part"
    target.write_bytes(V1[:on_disk])
    api = make_api(http_server)

    assert api.download(http_server.url("/f"), target, auth=False) == sha(V1)

    assert target.read_bytes() == V1
    assert [r.header("Range") for r in http_server.requests] == [f"bytes={on_disk}-" if on_disk else None,
                                                                 "bytes=2000-"]
    # The rest was asked for as after a broken body: bytes came, so the budget starts afresh.
    ((fmt, args),) = download_lines(logs)
    assert fmt == RETRY_LINE and (args[0].raw_code, args[0].status) == ("incomplete_range", status)
    assert args[2:5] == (2000, 1, 5)


def test_a_range_to_the_last_countable_byte_is_not_a_whole_file(http_server, tmp_path, logs):
    # An empty part that says it runs to the largest position 64 bits can
    # name, of a file of unknown length: nothing of the file came.
    http_server.reply(Reply(206, [("Content-Range", "bytes 0-18446744073709551615/*")], b""), Reply(200, body=V1))

    assert make_api(http_server).download(http_server.url("/f"), tmp_path / "a", auth=False) == sha(V1)

    ((fmt, args),) = download_lines(logs)
    assert (args[0].raw_code, args[0].status, args[2:5]) == ("incomplete_range", 206, (0, 2, 5))


@pytest.mark.parametrize("watched", [False, True], ids=["unwatched", "with_progress"])
def test_a_part_longer_than_its_range_is_cut_off_at_its_end(http_server, tmp_path, logs, watched):
    # A thousand bytes of the range, then ten seconds of bytes past its end.
    pieces = [V1[1000:2000]] + [b"y" * 65536] * 200
    http_server.reply(Reply(206, [("Content-Range", "bytes 1000-1999/3000")], pieces=pieces, piece_delay=0.05),
                      Reply(200, body=V1))
    target = tmp_path / "app.part"
    target.write_bytes(V1[:1000])
    seen = Recorder()
    start = time.monotonic()

    digest = make_api(http_server).download(http_server.url("/f"), target, auth=False,
                                            progress=seen.progress if watched else None)

    assert digest == sha(V1) and target.read_bytes() == V1 and time.monotonic() - start < 5.0
    assert all(done <= 3000 for done, _ in seen.of("progress"))
    # Bytes past the range are not the file's: it starts over, and the
    # attempt brought nothing (only the 1000 bytes found on disk count).
    ((fmt, args),) = download_lines(logs)
    assert (args[0].raw_code, args[0].status, args[2:5]) == ("invalid_range", 206, (1000, 1, 5))


@pytest.mark.parametrize("answer", [
    Reply(206, [], b"x" * 100),
    Reply(206, [("Content-Range", "bytes 0-99/3000")], b"x" * 200),
    Reply(206, [("Content-Range", "bytes 0-99/50")], b"x" * 100),
], ids=["no_content_range", "longer_than_range", "range_past_its_total"])
def test_a_server_that_always_sends_a_part_that_is_not_ours_uses_up_the_budget(http_server, tmp_path, answer):
    http_server.handler = lambda request: answer
    api = make_api(http_server)

    with pytest.raises(sc.ApiError) as caught:
        api.download(http_server.url("/f"), tmp_path / "app.part", auth=False)

    assert caught.value.raw_code == "invalid_range" and len(http_server.requests) == 5
    assert not (tmp_path / "app.part").exists()


@pytest.mark.parametrize("status, signed_in", [(503, False), (401, False), (401, True)],
                         ids=["503", "401", "401_before_renewal"])
def test_a_dripping_error_answer_ends_within_the_exchange_total(http_server, tmp_path, monkeypatch, status,
                                                                signed_in):
    monkeypatch.setattr(ic, "_SHORT_TIMEOUT", hc.Timeout(10.0, total=0.8))
    api = make_api(http_server)
    if signed_in:
        # A 401 to our own token is read for its error before the sign-in is renewed.
        token = {"access_token": "a1", "refresh_token": "r1", "expires_in": 3600, "user": {"email": "a@b.c"}}
        http_server.reply(Reply(200, [("Content-Type", "application/json")], json.dumps(token).encode()))
        api.sign_in("a@b.c", "key")
    body = [b"{"] + [b" "] * 60 + [b"}"]
    http_server.reply(Reply(status, [("Content-Type", "application/json")], pieces=body, piece_delay=0.1))
    start = time.monotonic()

    with pytest.raises(sc.ApiError) as caught:
        api.download(http_server.url("/download/app"), tmp_path / "app.part", auth=signed_in, retry=sc.NO_RETRY)

    # Six seconds of dripping cut off after the total of a bounded exchange.
    assert caught.value.cause == "ReadTimeout" and time.monotonic() - start < 3.0
    assert http_server.requests[-1].header("Authorization") == ("Bearer a1" if signed_in else None)


@contextlib.contextmanager
def header_drip(every=0.1, lines=100):
    """A loopback server that answers with a status line and then one header
    line every `every` seconds, never silent for long; then it hangs up."""
    stop = threading.Event()
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(0.1)

    def serve():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            with conn:
                try:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        request += conn.recv(4096) or b"\r\n\r\n"
                    conn.sendall(b"HTTP/1.1 200 OK\r\n")
                    for i in range(lines):
                        if stop.wait(every):
                            break
                        conn.sendall(b"X-Drip-%d: x\r\n" % i)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/f"
    finally:
        stop.set()
        thread.join(10)
        listener.close()


def test_the_headers_of_a_download_end_within_the_exchange_total(http_server, tmp_path, monkeypatch):
    monkeypatch.setattr(ic, "_SHORT_TIMEOUT", hc.Timeout(10.0, total=0.8))
    api = make_api(http_server)
    start = time.monotonic()
    with header_drip() as url, pytest.raises(sc.ApiError) as caught:
        api.download(url, tmp_path / "a", auth=False, retry=sc.NO_RETRY)
    # Ten seconds of header lines cut off after the total of a bounded exchange.
    assert caught.value.cause == "ReadTimeout" and time.monotonic() - start < 3.0

    # Once the body streams, only silence counts: a body that takes longer
    # than the total comes whole.
    http_server.reply(Reply(200, pieces=[b"x"] * 15, piece_delay=0.1))
    assert api.download(http_server.url("/f"), tmp_path / "b", auth=False, retry=sc.NO_RETRY) == sha(b"x" * 15)


def test_an_overlong_header_line_is_a_protocol_failure_that_is_retried(http_server, tmp_path, logs):
    http_server.reply(
        Reply(raw=b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 150_000 + b"\r\nContent-Length: 2\r\n\r\nok", close=True),
        Reply(200, body=b"ok"),
    )

    assert make_api(http_server).download_app(http_server.url("/download/app"), tmp_path / "app.part") == sha(b"ok")

    ((fmt, args),) = download_lines(logs)
    assert fmt == RETRY_LINE and args[0].cause == "RemoteProtocolError" and args[0].status is None


def test_416_returns_the_digest_of_the_file_on_disk(devserver, tmp_path, logs):
    data = os.urandom(2000)
    link = devserver.add_file(NAME, data)
    target = tmp_path / "app.part"
    target.write_bytes(data)
    seen = Recorder()

    assert make_api(devserver).download_app(link, target, progress=seen.progress) == sha(data)

    assert archive_requests(devserver)[0].headers["Range"] == "bytes=2000-"
    assert seen.events == []
    assert [r for r in logs.records if r.name == LOGGER_NAME and r.levelno >= logging.WARNING] == []


def test_target_folder_removed_while_downloading_is_a_failure(devserver, tmp_path):
    link = devserver.add_file(NAME, os.urandom(300_000))
    folder = tmp_path / "sub"
    folder.mkdir()
    target = folder / "app.part"

    def remove_folder(done, total):
        if folder.exists():
            shutil.rmtree(folder)

    with pytest.raises(FileNotFoundError) as caught:
        make_api(devserver).download_app(link, target, progress=remove_folder)
    assert caught.value.filename == str(target)


def test_compressed_answer_is_refused_at_once(devserver, tmp_path, logs):
    data = os.urandom(2000)
    link = devserver.add_file(NAME, data)
    target = tmp_path / "app.part"
    target.write_bytes(data[:1000])
    devserver.faults.content_encoding = 1
    api = make_api(devserver)

    with pytest.raises(sc.ApiError) as caught:
        api.download_app(link, target)

    assert (caught.value.raw_code, caught.value.failure, caught.value.status) == (
        "content_encoding", sc.Failure.REJECTED, 206)
    assert len(archive_requests(devserver)) == 1 and api._sleeper.pauses == []
    assert target.read_bytes() == data[:1000]
    assert download_lines(logs) == [(FINAL_LINE, (caught.value, 0.0, 1000))]


@pytest.mark.parametrize("coding, accepted", [
    (None, True), ("identity", True), (" identity ", True), ("IDENTITY", True), ("", True),
    ("gzip", False), ("br", False), ("identity, gzip", False),
])
def test_content_encoding_rule(devserver, tmp_path, coding, accepted):
    api = make_api(devserver)
    headers = [("Content-Range", "bytes 10-19/20")] + ([("Content-Encoding", coding)] if coding is not None else [])
    answer = hc.Response(206, headers=headers, content=b"",
                         request=api._http.build_request("GET", devserver.url("/download/x")))
    target = tmp_path / "t"
    target.write_bytes(b"0123456789")
    if accepted:
        api._check_resume_answer(answer, 10, target)
    else:
        with pytest.raises(sc.ApiError) as caught:
            api._check_resume_answer(answer, 10, target)
        assert caught.value.raw_code == "content_encoding"
    assert target.exists()


def test_empty_whole_file(devserver, tmp_path):
    link = devserver.add_file(NAME, b"")
    target = tmp_path / "app.part"
    target.write_bytes(b"old")
    devserver.faults.ignore_range = 1  # else "bytes=3-" of an empty file is a 416
    seen = Recorder()

    assert make_api(devserver).download_app(link, target, progress=seen.progress) == sha(b"")

    assert target.read_bytes() == b"" and seen.of("progress") == []


def test_callbacks_order_and_a_body_without_length(http_server, tmp_path):
    pieces = [os.urandom(1000) for _ in range(3)]
    http_server.reply(Reply(200, pieces=pieces, piece_delay=0.02, length=False))
    target = tmp_path / "app.part"
    seen = Recorder()

    digest = make_api(http_server).download(http_server.url("/f"), target, auth=False, progress=seen.progress,
                                            reserve=seen.reserve, check=seen.check)

    assert digest == sha(b"".join(pieces))
    assert seen.events[0] == ("check", 200)
    # No Content-Length: no total, and the first room request asks for 0.
    assert seen.events[1] == ("reserve", str(target), 0)
    sizes, done = [], 0
    for event, nxt in zip(seen.events[2::2], seen.events[3::2]):
        assert event[0] == "reserve" and nxt[0] == "progress"
        done += event[2]
        sizes.append(event[2])
        assert nxt[1:] == (done, None)
    assert done == 3000 and len(seen.events) == 2 + 2 * len(sizes)


def test_progress_of_a_chunk_comes_before_the_server_sends_the_next(http_server, tmp_path):
    http_server.reply(Reply(200, pieces=[b"a" * 1000, b"b" * 1000], piece_delay=1.0))
    reports = []
    started = time.monotonic()
    make_api(http_server).download(http_server.url("/f"), tmp_path / "f", auth=False,
                                   progress=lambda done, total: reports.append((done, time.monotonic() - started)))
    assert [done for done, _ in reports] == [1000, 2000]
    # The first report does not wait for the second piece, a second later.
    assert reports[0][1] < 0.6 <= reports[1][1]


# ---------------------------------------------------------------------------
# Retries, the budget and its bound


def test_five_503_answers_wait_1_2_4_8_then_fail(devserver, tmp_path, logs):
    link = devserver.add_file(NAME, b"x" * 100)
    devserver.fail("/download/", 503, times=5)
    api = make_api(devserver)

    with pytest.raises(sc.ApiError) as caught:
        api.download_app(link, tmp_path / "app.part")

    assert caught.value.status == 503
    assert api._sleeper.pauses == [1.0, 2.0, 4.0, 8.0]
    lines = download_lines(logs)
    assert [fmt for fmt, _ in lines] == [RETRY_LINE] * 4 + [FINAL_LINE]
    assert [args[3:5] for _, args in lines[:4]] == [(2, 5), (3, 5), (4, 5), (5, 5)]
    assert lines[-1][1] == (caught.value, 0.0, 0)
    assert len(devserver.requests) == 5


def test_connection_cut_at_random_offsets_resumes_to_the_true_digest(devserver, tmp_path, logs):
    rng = random.Random(6)
    data = rng.randbytes(3 * 1024 * 1024 + 17)
    link = devserver.add_file(NAME, data)
    cuts = [rng.randrange(1, 500_000) for _ in range(6)]
    devserver.faults.cut_after = list(cuts)
    seen = Recorder()
    target = tmp_path / "app.part"

    assert make_api(devserver).download_app(link, target, progress=seen.progress) == sha(data)

    assert target.read_bytes() == data
    offsets = [sum(cuts[:i]) for i in range(len(cuts) + 1)]
    assert [r.headers.get("Range") for r in archive_requests(devserver)] == (
        [None] + [f"bytes={o}-" for o in offsets[1:]])
    # Every broken attempt brought new bytes: each retry is 1/5 after 1 s.
    lines = download_lines(logs)
    assert [args[2:] for _, args in lines] == [(o, 1, 5, 1.0) for o in offsets[1:]]
    assert all(args[0].cause == "ReadError" and args[0].status is None for _, args in lines)
    assert seen.of("progress")[-1] == (len(data), len(data))


def test_a_file_that_changes_on_every_attempt_cannot_renew_the_budget_forever(devserver, tmp_path, logs):
    link = devserver.add_file(NAME, os.urandom(1000))
    devserver.faults.new_etag_each_request = True
    devserver.faults.cut_after = [100] * 50
    api = make_api(devserver)

    with pytest.raises(sc.ApiError):
        api.download_app(link, tmp_path / "app.part")

    # Five restarts (as many as the policy has attempts) renew the budget;
    # after that the file must grow past 100 bytes to count, so the budget
    # of five runs out.
    assert len(archive_requests(devserver)) == 10
    assert api._sleeper.pauses == [1.0] * 6 + [2.0, 4.0, 8.0]
    assert [args[3] for _, args in download_lines(logs)[:-1]] == [1] * 5 + [2, 3, 4, 5]


def test_wait_is_sliced_only_with_a_cancel_callback(devserver):
    api = make_api(devserver)
    calls = []
    api._sleeper.pauses = calls

    def poll():
        calls.append("poll")
        return False

    api._wait(1.0, None)
    assert calls == [1.0]
    for seconds, slices in [(1.0, 10), (0.25, 3), (0.0, 1)]:
        calls.clear()
        api._wait(seconds, poll)
        assert calls == ["poll", pytest.approx(seconds / slices)] * slices

    answers = iter([False, False, True])
    with pytest.raises(ic.DownloadCancelled):
        api._wait(1.0, lambda: next(answers))


def test_cancel_before_the_first_request(devserver, tmp_path):
    link = devserver.add_file(NAME, b"x" * 100)
    target = tmp_path / "app.part"

    with pytest.raises(ic.DownloadCancelled):
        make_api(devserver).download(link, target, auth=False, cancelled=lambda: True)

    assert devserver.requests == [] and not target.exists()


def test_cancel_between_chunks_keeps_the_partial_target(http_server, tmp_path):
    data = os.urandom(3000)
    http_server.reply(Reply(200, pieces=[data[:1000], data[1000:2000], data[2000:]], piece_delay=0.05))
    target = tmp_path / "app.part"
    polls = []

    def cancelled():
        polls.append(target.stat().st_size if target.exists() else None)
        return len(polls) == 3  # before the attempt, then before chunks 1 and 2

    with pytest.raises(ic.DownloadCancelled):
        make_api(http_server).download(http_server.url("/f"), target, auth=False, cancelled=cancelled)

    assert target.read_bytes() == data[:1000]


# ---------------------------------------------------------------------------
# Failures that pass through, and the app link


def test_no_sign_in_fails_before_anything_is_sent(devserver, tmp_path, logs):
    link = devserver.add_file(NAME, b"x" * 100)

    with pytest.raises(sc.ApiError) as caught:
        make_api(devserver).download(link, tmp_path / "app.part")

    assert caught.value.raw_code == "not_signed_in"
    assert archive_requests(devserver) == [] and download_lines(logs) == []


def test_signed_in_download_and_a_failed_renewal(devserver, tmp_path, logs):
    data = os.urandom(1000)
    link = devserver.add_file(NAME, data)
    api = make_api(devserver)
    api.sign_in(devserver.config.email, devserver.config.api_key)

    assert api.download(link, tmp_path / "a") == sha(data)
    (request,) = archive_requests(devserver)
    assert request.headers["Authorization"].startswith("Bearer ")

    # The access token lapses and its renewal meets a busy token endpoint:
    # each attempt fails without an answer of the archive host; the retry
    # is logged here, the final failure only by the token request itself.
    api._clock.now += 10_000
    devserver.fail("/api/v1/token", 503, times=2)
    logs.clear()
    with pytest.raises(sc.ApiError) as caught:
        api.download(link, tmp_path / "b", retry=sc.Retry(attempts=2))
    assert caught.value.status == 503
    assert len(archive_requests(devserver)) == 1
    ((fmt, args),) = download_lines(logs)
    assert fmt == RETRY_LINE and args[0].status == 503 and args[2:5] == (0, 2, 2)


@pytest.mark.parametrize("case", ["check fails", "missing folder"])
def test_failures_that_are_not_api_errors_pass_through_at_once(devserver, tmp_path, logs, case):
    link = devserver.add_file(NAME, b"x" * 100)
    api = make_api(devserver)
    if case == "check fails":
        def check(answer):
            raise RuntimeError("no room")
        with pytest.raises(RuntimeError):
            api.download(link, tmp_path / "app.part", auth=False, check=check)
    else:
        with pytest.raises(FileNotFoundError) as caught:
            api.download(link, tmp_path / "missing" / "app.part", auth=False)
        assert caught.value.filename == str(tmp_path / "missing" / "app.part")
    assert len(archive_requests(devserver)) == 1
    assert api._sleeper.pauses == [] and download_lines(logs) == []


@pytest.mark.parametrize("link", [
    "http://127.0.0.2:1/download/x",
    "{base}Download/x",
    "{base}downloads/x",
    "{base}api/v1/token",
    "{base}download/../api/v1/token",
    "{base}download/%2e%2e/api/v1/token",
    "{base}download/.%2E/api/v1/token",
    "{base}download/x/./y",
    "{base}download/..%2Fapi/v1/token",
    "{base}download/x%2f..%2f..%2fapi/v1/token",
    "{base}download/..%5Capi/v1/token",
    "{base}download/..%5capi/v1/token",
    "{base}download/..\\api/v1/token",
    "{base}download/..;/api/v1/token",
    "{base}download/.%2e;x=1/api/v1/token",
    "{base}download/..%3B/api/v1/token",
])
def test_download_app_takes_only_links_under_the_archive_prefix(devserver, tmp_path, link):
    target = tmp_path / "app.part"
    with pytest.raises(ValueError, match="^The app link does not point at the download host$"):
        make_api(devserver).download_app(link.format(base=devserver.base_url), target)
    assert devserver.requests == [] and not target.exists()


# ---------------------------------------------------------------------------
# The GIL while bytes move, and the helpers


@pytest.mark.parametrize("with_progress", [False, True])
def test_other_threads_run_while_the_body_arrives(http_server, tmp_path, with_progress):
    data = os.urandom(10 * 1000)
    http_server.reply(Reply(200, pieces=[data[i:i + 1000] for i in range(0, len(data), 1000)], piece_delay=0.1))
    ticks = []
    done = threading.Event()

    def busy():
        # Pure Python work: it advances only while the download lets go of
        # the GIL.
        while not done.is_set():
            ticks.append(time.monotonic())
            sum(range(200))

    worker = threading.Thread(target=busy)
    worker.start()
    try:
        started = time.monotonic()
        make_api(http_server).download(http_server.url("/f"), tmp_path / "f", auth=False,
                                       progress=(lambda d, t: None) if with_progress else None)
        finished = time.monotonic()
    finally:
        done.set()
        worker.join()
    during = [t for t in ticks if started <= t <= finished]
    # The body takes about 0.9 s; a GIL held while waiting for it would leave
    # a gap as long as each of the nine pauses between pieces. On a loaded
    # machine the busy thread may also lose its core now and then, so a
    # couple of long gaps alone prove nothing.
    assert len(during) > 100
    long_gaps = [b - a for a, b in zip(during, during[1:]) if b - a > 0.05]
    assert len(long_gaps) <= 2, long_gaps


class Alarm(Exception):
    """Raised by the signal handler of `alarm_ends`."""


@contextlib.contextmanager
def alarm_ends(seconds: float):
    """The block must end with Alarm, raised by a SIGALRM handler `seconds`
    after it began."""

    def handler(signum, frame):
        raise Alarm

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        with pytest.raises(Alarm):
            yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def test_a_signal_ends_a_download_without_callbacks(http_server, tmp_path):
    piece = os.urandom(1 << 20)
    http_server.reply(Reply(200, pieces=[piece] * 40, piece_delay=0.02))
    target = tmp_path / "f"
    with alarm_ends(0.05):
        make_api(http_server).download(http_server.url("/f"), target, auth=False)
    # Seen at the first look after the signal, long before the end.
    assert 0 < target.stat().st_size < 40 << 20


def test_a_signal_ends_a_pause_between_attempts(devserver):
    # Without an injected sleep the pause is the runtime's own sleep, which a
    # signal handler that raises ends at once.
    api = make_api(devserver, sleep=None)
    started = time.monotonic()
    with alarm_ends(0.05):
        api._wait(5.0, None)
    assert time.monotonic() - started < 2.0


def test_resume_headers():
    assert ic._resume_headers(0, '"v1"') == {"Accept-Encoding": "identity"}
    assert ic._resume_headers(1000, None) == {"Accept-Encoding": "identity", "Range": "bytes=1000-"}
    assert ic._resume_headers(5, '"v1"') == {"Accept-Encoding": "identity", "Range": "bytes=5-", "If-Range": '"v1"'}
    assert "If-Range" not in ic._resume_headers(5, '"v\u00e9"')


@pytest.mark.parametrize("name, value, expected", [
    ("Content-Length", None, None),
    ("Content-Length", "2000", 2000),
    ("Content-Length", "007", 7),
    ("Content-Length", "12a", None),
    ("Content-Length", "+5", None),
    ("Content-Length", "-5", None),
    ("Content-Length", "", None),
    ("Content-Length", "\u0663", None),
    ("Content-Range", "bytes 100-199/200", 100),
    ("Content-Range", "bytes */200", None),
    ("Content-Range", "Bytes 100-199/200", None),
    ("Content-Range", None, None),
])
def test_length_and_range_start(name, value, expected):
    answer = hc.Response(206, headers=[(name, value)] if value is not None else [])
    read = ic._content_length if name == "Content-Length" else ic._content_range_start
    assert read(answer) == expected
    assert ic._PREFIX.pattern == "bytes ([0-9]+)-"


def test_file_hasher_continues_from_the_file(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"abc" * 1000)
    state = ic._file_hasher(path)
    assert state.hexdigest() == sha(b"abc" * 1000)
    state.update(b"tail")
    assert state.hexdigest() == sha(b"abc" * 1000 + b"tail")
    with pytest.raises(FileNotFoundError):
        ic._file_hasher(tmp_path / "missing")


def test_hash_state_takes_only_contiguous_buffers():
    import array

    state = ic._file_hasher(os.devnull)
    words = array.array("I", [1, 2, 3])
    state.update(memoryview(words))  # several bytes per item: every byte counts
    assert state.hexdigest() == sha(words.tobytes())
    data = memoryview(bytes(range(16)))
    for view in (data[::-1], data[::2], data[1::3]):
        with pytest.raises(BufferError):
            state.update(view)
    assert state.hexdigest() == sha(words.tobytes())


def test_stream_scope_closes_its_answer(devserver):
    link = devserver.add_file(NAME, b"x" * 100)
    api = make_api(devserver)
    with api._stream(link, False, {"Accept-Encoding": "identity"}) as answer:
        assert answer.status_code == 200 and not answer.is_closed
    assert answer.is_closed
    devserver.fail("/download/", 404)
    with pytest.raises(sc.ApiError) as caught:
        with api._stream(link, False, {}):
            pass
    assert caught.value.status == 404


# A daemon thread ended at interpreter exit inside Python code that the
# download runs (support.exit_probe) parks there: no unwind through the
# attempt loop's frames, and none out of a catch handler.
EXIT_API = """
import os, tempfile
from kelvane import settings
from kelvane.launcher_core.server_link import http_errors
from kelvane.launcher_core.server_link import installer_client as ic
from kelvane.shared_contracts import server_contract as sc
CLOSED = "http://127.0.0.1:9/"
api = ic.InstallerServerApi(settings.ServerUrls.under(CLOSED), None, api_name="Exit", user_agent="kelvane-test/1")
target = os.path.join(tempfile.mkdtemp(), "app.bin")
"""

EXIT_PROBES = {
    # A failed attempt's kind is told by classes looked up in their modules:
    # here the import that the look-up makes pauses, once the refused
    # connection has become the API's error.
    "failure of an attempt": (EXIT_API + PAUSING_IMPORTS + ARM_AT_TRANSPORT_ERROR,
                              "api.download(CLOSED + 'x', target, auth=False)"),
    # The pause between attempts asks the cancel test (its first call is
    # the one before the first attempt).
    "cancel test of the pause": (EXIT_API + """
calls = []
def cancelled():
    calls.append(True)
    if len(calls) == 2:
        pause()
    return False
retry = sc.Retry(attempts=3, first_wait=0.05, max_wait=0.05)
""", "api.download(CLOSED + 'x', target, auth=False, retry=retry, cancelled=cancelled)"),
    # A body that breaks off fails the attempt with a transport error whose
    # traceback alone keeps the body's frame, and so its local, alive: the
    # retry loop lets go of that error before its pause, and the local's
    # finalizer runs there.
    "a transport error let go after a failed download": (EXIT_API + """
from kelvane.launcher_core.server_link import http_client as hc
class Held:
    def __del__(self):
        pause()
def body():
    held = Held()
    raise hc.ReadError("connection reset")
    yield b""
class Transport:
    def handle_request(self, request):
        return hc.Response(200, stream=body(), request=request)
api = ic.InstallerServerApi(settings.ServerUrls.under(CLOSED), None, api_name="Exit", user_agent="kelvane-test/1",
                            transport=Transport())
""", "api.download(CLOSED + 'x', target, auth=False)"),
}


@pytest.mark.parametrize("case", EXIT_PROBES)
def test_a_daemon_thread_ended_inside_python_code_of_a_download_parks(case):
    setup, call = EXIT_PROBES[case]
    ended = ended_inside(setup, call)
    assert ended.parked, ended
