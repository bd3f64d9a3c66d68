"""Bad, odd and hostile requests against the running service, sent as raw bytes.

One server for the whole file. Every case checks the reply, what the access log
shows for it, and that the server still answers GET / afterwards.
"""

import re
import socket
import struct
import time

import pytest

from support.client import observe_reply
from support.constants import (BAD_REQUEST_BODY, INDEX_BODY, NOT_FOUND_PAGE,
                               floor_of, found_body)

USER = ("7", "王芳", "B座 3层")
FOUND_BODY = found_body(floor_of(USER[1], USER[2]))
HEADER_LIMIT = (1 << 20) + 4096

# status, latency, client, method and the quoted path of one access line
ACCESS_LINE = re.compile(
    rb"\[\w+\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (\d{3}) \| {0,12}\S+ \| +(\S*) \|"
    rb" (\S+) +(\".*\")\n")


@pytest.fixture(scope="module")
def service_users():
    return [USER]


# --- raw HTTP helpers ---------------------------------------------------------------


class Replies:
    """Reads replies one by one from a connection, by their Content-Length."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            self.closed = True
            raise EOFError
        self.buf += chunk

    def next(self, head_only=False):
        """(status, headers with lower-case names, body); a HEAD reply has no body."""
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if head_only else int(headers.get("content-length", "0"))
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        observe_reply(self.sock, status, headers, body, head_only)
        return status, headers, body

    def at_end(self):
        """True when the server closes the connection with nothing more sent."""
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            return self.buf == b""
        except socket.timeout:
            return False


def exchange(server, data, timeout=10):
    """Sends `data` on a new connection: (first reply, whether the server then closed)."""
    with server.client.connect(timeout) as sock:
        sock.sendall(data)
        replies = Replies(sock)
        reply = replies.next()
        return reply, replies.at_end()


def get(target, *headers):
    """A GET request that asks for the connection to be closed after it."""
    lines = [b"GET " + target + b" HTTP/1.1", b"Host: t", *headers, b"Connection: close"]
    return b"\r\n".join(lines) + b"\r\n\r\n"


def log_mark(server):
    return server.stdout_path.stat().st_size


def access_lines(server, mark):
    """Access lines written since `mark`: (status, client, method, quoted path) as bytes."""
    return ACCESS_LINE.findall(server.stdout_path.read_bytes()[mark:])


def assert_still_serving(server):
    assert server.proc.poll() is None, "server died"
    (status, _, body), _ = exchange(server, get(b"/"))
    assert (status, body) == (200, INDEX_BODY)


# --- malformed requests: the HTTP layer refuses them ------------------------------------

MALFORMED = {
    "garbage line": b"hello\r\n\r\n",
    "tls client hello": b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(32),
    "missing version": b"GET /\r\n\r\n",
    "version 9.9": b"GET / HTTP/9.9\r\nHost: t\r\n\r\n",
    "version 2.0": b"GET / HTTP/2.0\r\nHost: t\r\n\r\n",
    "version 1.x": b"GET / HTTP/1.x\r\nHost: t\r\n\r\n",
    "lower-case protocol": b"GET / http/1.1\r\nHost: t\r\n\r\n",
    "trailing blank after version": b"GET / HTTP/1.1 \r\nHost: t\r\n\r\n",
    "two blanks after method": b"GET  / HTTP/1.1\r\nHost: t\r\n\r\n",
    "three words of target": b"GET / x HTTP/1.1\r\nHost: t\r\n\r\n",
    "relative target": b"GET index.html HTTP/1.1\r\nHost: t\r\n\r\n",
    "NUL in the target": b"GET /\x00 HTTP/1.1\r\nHost: t\r\n\r\n",
    "lone LF line endings": b"GET / HTTP/1.1\nHost: t\n\n",
    "method with @": b"G@T / HTTP/1.1\r\nHost: t\r\n\r\n",
    "empty method": b" / HTTP/1.1\r\nHost: t\r\n\r\n",
    "method with a bracket": b"GET[] / HTTP/1.1\r\nHost: t\r\n\r\n",
    "header without colon": b"GET / HTTP/1.1\r\nHost t\r\n\r\n",
    "space before colon": b"GET / HTTP/1.1\r\nHost : t\r\n\r\n",
    "empty header name": b"GET / HTTP/1.1\r\nHost: t\r\n: t\r\n\r\n",
    "folded first header": b"GET / HTTP/1.1\r\n Host: t\r\n\r\n",
    "control byte in value": b"GET / HTTP/1.1\r\nHost: t\r\nX-A: a\x01b\r\n\r\n",
    "non-numeric length": b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
    "two lengths": b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "length with a sign": b"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello",
    # RFC 9112 3.2: HTTP/1.1 names its host exactly once; no version names two.
    "HTTP/1.1 without Host": b"GET / HTTP/1.1\r\n\r\n",
    "two Host fields": b"GET / HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n",
    "two Host fields in HTTP/1.0": b"GET / HTTP/1.0\r\nHost: t\r\nhost: u\r\n\r\n",
    # A body whose end cannot be known: its bytes must never be read as a request.
    "final coding not chunked": b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n"
                                b"GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
    "chunked, then gzip": b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
                          b"0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
    "xchunked": b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n"
                b"GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
    "gzip with length 0": b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n"
                          b"Content-Length: 0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n",
    "chunked twice": b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "chunked with a length": b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                             b"Content-Length: 5\r\n\r\n0\r\n\r\n",
    "bare % in path": b"GET /% HTTP/1.1\r\nHost: t\r\n\r\n",
    "%zz in path": b"GET /calc%zz?request_id=7 HTTP/1.1\r\nHost: t\r\n\r\n",
    "half escape in path": b"GET /%4 HTTP/1.1\r\nHost: t\r\n\r\n",
}


@pytest.mark.parametrize("data", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_request_gets_a_clean_400_and_no_access_line(liftpass_server, data):
    mark = log_mark(liftpass_server)
    (status, headers, body), closed = exchange(liftpass_server, data)
    assert status == 400
    assert headers["content-length"] == str(len(body))
    assert closed, "a refused request ends its connection"
    assert access_lines(liftpass_server, mark) == []
    assert_still_serving(liftpass_server)


# Each case: request line path, header block size relative to the limit, expected status.
# The block is everything up to and including the blank line that ends it.
HEADER_BLOCKS = [
    pytest.param(b"/", -64, 200, id="just under"),
    pytest.param(b"/", 0, 200, id="exactly the limit"),
    pytest.param(b"/", +1, 431, id="one byte over"),
    pytest.param(b"/", +16, 431, id="just over"),
    pytest.param(b"/", +4096, 431, id="well over"),
    pytest.param(b"/p" + b"p" * 999, -64, 404, id="long line, just under"),
    pytest.param(b"/p" + b"p" * 999, +512, 431, id="long line, over"),
]


@pytest.mark.parametrize("path,delta,expected", HEADER_BLOCKS)
def test_header_block_limit(liftpass_server, path, delta, expected):
    head = b"GET " + path + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Pad: "
    block = head + b"a" * (HEADER_LIMIT + delta - len(head) - 4) + b"\r\n\r\n"
    assert len(block) == HEADER_LIMIT + delta
    mark = log_mark(liftpass_server)
    (status, _, body), closed = exchange(liftpass_server, block)
    assert status == expected
    assert closed
    if expected == 431:
        assert access_lines(liftpass_server, mark) == []
    else:
        assert len(access_lines(liftpass_server, mark)) == 1
    assert_still_serving(liftpass_server)


# --- odd but well-formed requests: routed, answered and logged ----------------------------

# target as sent, the quoted text the access log must show
ODD_PATHS = [
    pytest.param(b"/%00", rb'"/\x00"', id="NUL"),
    pytest.param(b"/%ff", rb'"/\xff"', id="invalid UTF-8"),
    pytest.param(b"/%E4%B8", rb'"/\xe4\xb8"', id="cut UTF-8"),
    pytest.param(b"/\xff\xfe", rb'"/\xff\xfe"', id="raw invalid UTF-8"),
    pytest.param(b"/a%22b", rb'"/a\"b"', id="double quote"),
    pytest.param(b"/a%0Ab", rb'"/a\nb"', id="line break"),
    pytest.param(b"/a%09b%5Cc%7F", rb'"/a\tb\\c\x7f"', id="tab backslash DEL"),
    pytest.param(b"/%C2%85%E2%80%8B", rb'"/\u0085\u200b"', id="non-printable"),
    pytest.param(b"/%E4%B8%AD%E6%96%87", '"/中文"'.encode(), id="Chinese escaped"),
    pytest.param("/中文%20楼层".encode(), '"/中文 楼层"'.encode(), id="Chinese raw"),
    pytest.param(b"/%ff?q=%ff&x=%22", rb'"/\xff?q=%ff&x=%22"', id="query as received"),
    pytest.param(b"/calc%3Frequest_id=7", rb'"/calc?request_id=7"', id="escaped question mark"),
]


@pytest.mark.parametrize("target,quoted", ODD_PATHS)
def test_odd_path_is_404_and_logged_quoted(liftpass_server, target, quoted):
    mark = log_mark(liftpass_server)
    (status, headers, body), _ = exchange(liftpass_server, get(target))
    assert (status, body, headers["content-type"]) == (404, NOT_FOUND_PAGE, "text/plain")
    assert access_lines(liftpass_server, mark) == [(b"404", b"127.0.0.1", b"GET", quoted)]
    line = liftpass_server.stdout_path.read_bytes()[mark:]
    assert line.endswith(b"| GET      " + quoted + b"\n")
    assert_still_serving(liftpass_server)


@pytest.mark.parametrize("method", [b"PROPFIND", b"M-SEARCH", b"X" * 40, b"get"])
def test_unrouted_method_is_404_and_logged_whole(liftpass_server, method):
    mark = log_mark(liftpass_server)
    (status, _, body), _ = exchange(liftpass_server, method + get(b"/")[3:])
    assert (status, body) == (404, NOT_FOUND_PAGE)
    assert liftpass_server.stdout_path.read_bytes()[mark:].endswith(
        b"| " + method.ljust(7) + b'  "/"\n')
    assert_still_serving(liftpass_server)


# target, expected status, expected body; none of them reaches the gate
QUERIES = [
    (b"/?x=%", 200, INDEX_BODY),
    (b"/?x=%zz;y=1", 200, INDEX_BODY),
    (b"/calc?request_id=%", 400, BAD_REQUEST_BODY),
    (b"/calc?request_id=%4", 400, BAD_REQUEST_BODY),
    (b"/calc?request_id=%zz&request_id=", 400, BAD_REQUEST_BODY),
    (b"/calc?request_id=7;", 400, BAD_REQUEST_BODY),
    (b"/calc?;request_id=7", 400, BAD_REQUEST_BODY),
    (b"/calc?request_id;=7", 400, BAD_REQUEST_BODY),
    (b"/calc?request_id%3D7", 400, BAD_REQUEST_BODY),
]


@pytest.mark.parametrize("target,status,body", QUERIES, ids=[q.decode() for q, _, _ in QUERIES])
def test_bad_query_pieces_are_skipped_without_waiting(liftpass_server, target, status, body):
    mark = log_mark(liftpass_server)
    start = time.monotonic()
    (got_status, _, got_body), _ = exchange(liftpass_server, get(target))
    assert (got_status, got_body) == (status, body)
    assert time.monotonic() - start < 2, "must not pass the gate"
    path, _, query = target.partition(b"?")
    assert access_lines(liftpass_server, mark) == [
        (str(status).encode(), b"127.0.0.1", b"GET", b'"' + path + b"?" + query + b'"')]
    assert_still_serving(liftpass_server)


def test_forwarding_headers_do_not_change_the_logged_client(liftpass_server):
    mark = log_mark(liftpass_server)
    request = get(b"/?forwarded", b"X-Forwarded-For: 203.0.113.9", b"X-Real-IP: 198.51.100.7",
                  b"Forwarded: for=192.0.2.60")
    (status, _, _), _ = exchange(liftpass_server, request)
    assert status == 200
    assert access_lines(liftpass_server, mark) == [
        (b"200", b"127.0.0.1", b"GET", b'"/?forwarded"')]
    out = liftpass_server.stdout_path.read_bytes()
    assert b"203.0.113.9" not in out and b"198.51.100.7" not in out and b"192.0.2.60" not in out


# --- connections ------------------------------------------------------------------------

# request head without the final blank line, whether the server keeps the connection
PERSISTENCE = [
    (b"GET / HTTP/1.0", False),
    (b"GET / HTTP/1.0\r\nConnection: keep-alive", True),
    (b"GET / HTTP/1.1\r\nHost: t", True),
    (b"GET / HTTP/1.1\r\nHost: t\r\nConnection: close", False),
    # HTTP/1.0 has no chunked coding: the framing is not to be trusted, so the request
    # is answered and the connection ends, whatever it asked for.
    (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked", False),
]


@pytest.mark.parametrize("head,kept", PERSISTENCE, ids=["1.0", "1.0 keep-alive", "1.1",
                                                         "1.1 close", "1.0 chunked"])
def test_connection_is_kept_or_closed_by_version_and_header(liftpass_server, head, kept):
    with liftpass_server.client.connect(timeout=3) as sock:
        replies = Replies(sock)
        sock.sendall(head + b"\r\n\r\n")
        assert replies.next()[::2] == (200, INDEX_BODY)
        if not kept:
            assert replies.at_end()
            return
        sock.sendall(b"GET /second HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        assert replies.next()[::2] == (404, NOT_FOUND_PAGE)
        assert replies.at_end()


def test_pipelined_requests_are_answered_in_order(liftpass_server):
    # The first request waits 4 s at the gate; the ones behind it on the same
    # connection must wait for it. Its query also mixes in pieces that are skipped.
    mark = log_mark(liftpass_server)
    requests = [
        b"GET /calc?request_id=%&request_id=1;2&request_id=%37&request_id=8 HTTP/1.1\r\n"
        b"Host: t\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: t\r\n\r\n",
        b"HEAD /calc HTTP/1.1\r\nHost: t\r\n\r\n",
        b"GET /missing HTTP/1.1\r\nHost: t\r\n\r\n",
        b"GET /calc HTTP/1.1\r\nHost: t\r\n\r\n",
        b"NONSENSE\r\n\r\n",
    ]
    start = time.monotonic()
    with liftpass_server.client.connect(timeout=20) as sock:
        sock.sendall(b"".join(requests))
        replies = Replies(sock)
        first = replies.next()
        assert time.monotonic() - start >= 4
        assert (first[0], first[2]) == (200, FOUND_BODY)
        assert replies.next()[::2] == (200, INDEX_BODY)
        status, headers, _ = replies.next(head_only=True)
        assert (status, headers["content-type"]) == (404, "text/plain")
        assert replies.next()[::2] == (404, NOT_FOUND_PAGE)
        assert replies.next()[::2] == (400, BAD_REQUEST_BODY)
        assert replies.next()[0] == 400
        assert replies.at_end()
    lines = access_lines(liftpass_server, mark)
    assert [(line[0], line[2]) for line in lines] == [
        (b"200", b"GET"), (b"200", b"GET"), (b"404", b"HEAD"), (b"404", b"GET"),
        (b"400", b"GET")]
    assert lines[0][3] == b'"/calc?request_id=%&request_id=1;2&request_id=%37&request_id=8"'
    assert "找到 7 的记录: " in liftpass_server.stdout()
    assert_still_serving(liftpass_server)


def test_clients_that_leave_while_waiting_at_the_gate(liftpass_server):
    # Two clients hand their queries to the gate and leave, one closing politely and
    # one with a reset. Their queries still take their turns; the next one works.
    mark = log_mark(liftpass_server)
    gone = []
    for rid, reset in [(b"gone-close", False), (b"gone-reset", True)]:
        sock = liftpass_server.client.connect()
        sock.sendall(b"GET /calc?request_id=" + rid + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        gone.append((sock, reset))
        time.sleep(0.2)  # keep their order at the gate
    time.sleep(0.3)
    for sock, reset in gone:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    start = time.monotonic()
    (status, _, body), _ = exchange(liftpass_server, get(b"/calc?request_id=7"), timeout=30)
    elapsed = time.monotonic() - start
    assert (status, body) == (200, FOUND_BODY)
    assert elapsed >= 10, "the departed queries still hold the gate for 4 s each"
    out = liftpass_server.stdout()
    for rid in ["gone-close", "gone-reset"]:
        assert f"没有找到 {rid} 的记录\n" in out
    assert out.index("gone-close 的记录") < out.index("gone-reset 的记录")
    lines = [(line[0], line[3]) for line in access_lines(liftpass_server, mark)]
    assert lines == [(b"200", b'"/calc?request_id=gone-close"'),
                     (b"200", b'"/calc?request_id=gone-reset"'),
                     (b"200", b'"/calc?request_id=7"')]
    # The reset client's reply could not be written: the failure shows under its line.
    assert re.search(r'"/calc\?request_id=gone-reset"\nError #01: write: .+\n', out), out
    assert_still_serving(liftpass_server)
