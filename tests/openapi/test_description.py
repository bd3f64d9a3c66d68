"""The HTTP description (docs/openapi.yaml) and its checker (support/openapi.py): the
checker takes the replies the service gives and refuses near misses, and the description
of GET /calc lists the outcomes the code answers with, each with its own status and text."""

import json
import pathlib
import re

import pytest

from support import openapi
from support.client import RecordingSocket
from support.constants import (BAD_REQUEST_BODY, BUSY_BODY, CANCELLED_BODY, INDEX_BODY,
                               INTERNAL_ERROR_BODY, JSON_TYPE, NO_RECORD_BODY, NOT_FOUND_PAGE,
                               found_body)

SOURCE = pathlib.Path(__file__).resolve().parents[2]
TEXT = "text/plain; charset=utf-8"
EXPOSITION = "text/plain; version=0.0.4; charset=utf-8"
DRAINED_BODY = '{"success":false,"result":0,"message":"服务正在停止，请重试"}'.encode()
METRICS_BODY = b'# TYPE liftpass_build_info gauge\nliftpass_build_info{version="1.0.0"} 1\n'

# (method, target, status, headers, body, the leaf it is)
ACCEPTED = [
    ("GET", "/calc?request_id=1", 200, {"content-type": JSON_TYPE}, found_body(29),
     "getFloor 200 application/json; charset=utf-8 Found"),
    ("GET", "/calc?request_id=1", 200, {"content-type": JSON_TYPE}, NO_RECORD_BODY,
     "getFloor 200 application/json; charset=utf-8 NotFound"),
    ("GET", "/calc", 400, {"content-type": JSON_TYPE}, BAD_REQUEST_BODY,
     "getFloor 400 application/json; charset=utf-8 MissingRequestId"),
    ("GET", "/calc?request_id=1", 500, {"content-type": JSON_TYPE}, INTERNAL_ERROR_BODY,
     "getFloor 500 application/json; charset=utf-8 InternalError"),
    ("GET", "/calc?request_id=1", 503, {"content-type": JSON_TYPE, "retry-after": "3"},
     BUSY_BODY, "getFloor 503 application/json; charset=utf-8 TurnedAway"),
    ("GET", "/calc?request_id=1", 503, {"content-type": JSON_TYPE}, CANCELLED_BODY,
     "getFloor 503 application/json; charset=utf-8 Abandoned"),
    ("GET", "/calc?request_id=1", 503, {"content-type": JSON_TYPE, "connection": "close"},
     DRAINED_BODY, "getFloor 503 application/json; charset=utf-8 Drained"),
    ("GET", "/?x=1", 200, {"content-type": TEXT}, INDEX_BODY,
     "getIndex 200 text/plain; charset=utf-8 -"),
    ("HEAD", "/ready", 503, {"content-type": TEXT}, b"", "headReady 503 text/plain; charset=utf-8 -"),
    ("GET", "/metrics", 200, {"content-type": EXPOSITION}, METRICS_BODY,
     "getMetrics 200 text/plain; version=0.0.4; charset=utf-8 -"),
    # The server's own, on any path.
    ("GET", "/calc/", 301, {"content-type": "text/html; charset=utf-8", "location": "/calc"},
     b'<a href="/calc">Moved Permanently</a>.\n\n', "server 301 text/html; charset=utf-8 -"),
    ("POST", "/calc", 404, {"content-type": "text/plain"}, NOT_FOUND_PAGE,
     "server 404 text/plain -"),
    ("HEAD", "/", 404, {"content-type": "text/plain"}, b"", "server 404 text/plain -"),
    ("GET", "/calc", 400, {"content-type": TEXT, "connection": "close"}, b"400 Bad Request",
     "server 400 text/plain; charset=utf-8 -"),
    ("OPTIONS", "*", 200, {"content-length": "0"}, b"", "server 200 - -"),
    # A reader that does not know the request: any documented reply of that shape.
    (None, None, 200, {"content-type": JSON_TYPE}, found_body(3),
     "getFloor 200 application/json; charset=utf-8 Found"),
]

# (what is wrong, method, target, status, headers, body)
REFUSED = [
    ("a floor past 29", "GET", "/calc?request_id=1", 200, {"content-type": JSON_TYPE},
     found_body(30)),
    ("found with another message", "GET", "/calc?request_id=1", 200, {"content-type": JSON_TYPE},
     b'{"success":true,"result":3,"message":"ok"}'),
    ("a key too many", "GET", "/calc?request_id=1", 200, {"content-type": JSON_TYPE},
     '{"success":false,"result":0,"message":"没有找到记录","id":"1"}'.encode()),
    ("the no-record message under 404", "GET", "/calc?request_id=1", 404,
     {"content-type": JSON_TYPE}, NO_RECORD_BODY),
    ("JSON without its charset", "GET", "/calc", 400, {"content-type": "application/json"},
     BAD_REQUEST_BODY),
    ("the busy text without Retry-After", "GET", "/calc?request_id=1", 503,
     {"content-type": JSON_TYPE}, BUSY_BODY),
    ("the drained text on a kept connection", "GET", "/calc?request_id=1", 503,
     {"content-type": JSON_TYPE}, DRAINED_BODY),
    ("a Retry-After of 0", "GET", "/calc?request_id=1", 503,
     {"content-type": JSON_TYPE, "retry-after": "0"}, BUSY_BODY),
    ("the busy text under 500", "GET", "/calc?request_id=1", 500, {"content-type": JSON_TYPE},
     BUSY_BODY),
    ("an index text with a line break", "GET", "/", 200, {"content-type": TEXT},
     INDEX_BODY + b"\n"),
    ("a not-found page with a charset", "GET", "/nope", 404, {"content-type": TEXT},
     NOT_FOUND_PAGE),
    ("a body on /live", "GET", "/live", 200, {"content-type": TEXT}, b"ok"),
    ("a redirect without Location", "GET", "/calc/", 301,
     {"content-type": "text/html; charset=utf-8"}, b'<a href="/calc">Moved Permanently</a>.\n\n'),
    ("a metrics page without the service's series", "GET", "/metrics", 200,
     {"content-type": EXPOSITION}, b"process_cpu_seconds_total 1\n"),
    ("a status nothing documents", None, None, 418, {"content-type": TEXT}, b""),
]


@pytest.mark.parametrize("method,target,status,headers,body,leaf", ACCEPTED,
                         ids=[a[5] for a in ACCEPTED])
def test_documented_replies_are_taken_as_what_they_are(method, target, status, headers, body,
                                                       leaf):
    assert openapi.observe(method, target, status, headers, body) == leaf


@pytest.mark.parametrize("why,method,target,status,headers,body", REFUSED,
                         ids=[r[0] for r in REFUSED])
def test_near_misses_are_refused(why, method, target, status, headers, body):
    with pytest.raises(openapi.Undocumented):
        openapi.observe(method, target, status, headers, body)


def test_every_accepted_leaf_is_a_documented_one_and_the_table_reaches_most():
    leaves = openapi.leaves()
    taken = {a[5] for a in ACCEPTED}
    assert taken <= leaves
    # Those left are the HEAD twins and the probes' plain 200s, which the same code matches.
    assert len(leaves - taken) <= 8, sorted(leaves - taken)


def test_pipelined_replies_pair_with_their_requests():
    sent = b"GET /calc HTTP/1.1\r\nHost: t\r\n\r\nHEAD / HTTP/1.1\r\nHost: t\r\n\r\n"
    received = (b"HTTP/1.1 400 Bad Request\r\nContent-Type: " + JSON_TYPE.encode() +
                b"\r\nContent-Length: %d\r\n\r\n" % len(BAD_REQUEST_BODY) + BAD_REQUEST_BODY +
                b"HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n")
    openapi.observe_exchange(sent, received)
    # The same bytes with a 200 to the HEAD: the main listener answers HEAD / with 404 only.
    with pytest.raises(openapi.Undocumented):
        openapi.observe_exchange(sent, received.replace(b"404", b"200", 1))


def test_a_recording_socket_pairs_each_reply_with_its_request():
    import socket

    a, b = socket.socketpair()
    sock = RecordingSocket(fileno=a.detach())
    try:
        sock.sendall(b"GET /ready HTTP/1.1\r\n\r\nGET /calc?request_id=1 HTTP/1.1\r\n\r\n")
        assert sock.next_request() == ("GET", "/ready")
        assert sock.next_request() == ("GET", "/calc?request_id=1")
        assert sock.next_request() == (None, None)
    finally:
        sock.close()
        b.close()


def test_the_calc_outcomes_of_the_code_are_the_documented_ones():
    """Each row of the code's outcome table (status and message) is a documented reply of
    GET /calc, and the description documents no other."""
    table = (SOURCE / "src/service/floor_outcomes.h").read_text(encoding="utf-8")
    rows = re.findall(r'\{FloorOutcome::k\w+, "\w+", (\d+), (?:true|false), "([^"]+)"', table)
    assert len(rows) >= 8, rows
    code = {(int(status), message) for status, message in rows}
    responses = openapi.document()["paths"]["/calc"]["get"]["responses"]
    documented = set()
    for status, response in responses.items():
        schema = response["content"]["application/json; charset=utf-8"]["schema"]
        for _, branch in openapi._branches(schema):
            name = branch["$ref"].rsplit("/", 1)[1]
            parts = openapi.document()["components"]["schemas"][name]["allOf"][1]
            documented.add((int(status), parts["properties"]["message"]["const"]))
    assert documented == code


def test_coverage_check_names_what_was_never_seen(tmp_path, capsys):
    tests_dir = tmp_path / "e2e"
    tests_dir.mkdir()
    (tests_dir / "test_one.py").touch()
    folder = tmp_path / "replies"
    openapi.reset(folder)
    assert openapi.cover(folder, tests_dir) == 77, "a run without every file is no verdict"
    (folder / "test_one.ran").touch()
    everything = sorted(openapi.leaves())
    with open(folder / "replies-1.jsonl", "w", encoding="utf-8") as f:
        for leaf in everything[1:]:
            f.write(json.dumps({"leaf": leaf}) + "\n")
    assert openapi.cover(folder, tests_dir) == 1
    assert f"never seen: {everything[0]}" in capsys.readouterr().err
    with open(folder / "replies-1.jsonl", "a", encoding="utf-8") as f:
        f.write(json.dumps({"leaf": everything[0]}) + "\n")
    assert openapi.cover(folder, tests_dir) == 0
