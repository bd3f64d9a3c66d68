"""The listeners' opt-in time-outs: each closes the connection that waits too long in
its phase, at the right time and without a reply or an access line, and counts it; a floor
query waiting at the gate is never timed out; without the keys nothing is."""

import concurrent.futures
import selectors
import time

import pytest

from support.client import Client, read_reply
from support.constants import INDEX_BODY, floor_of, found_body
from support.fixtures import serving
from support.metrics import samples
from support.net import free_port

USER = ("5001", "李娜", "C座 9层")
LIMIT = 2  # seconds, for all three time-outs


def timeouts(server):
    """liftpass_http_timeouts_total by phase, from the admin listener."""
    host, _, port = server.config["admin_addr"].rpartition(":")
    status, _, body = Client(host, int(port)).request("GET", "/metrics", timeout=10)
    assert status == 200
    values = samples(body.decode())
    return {phase: values[f'liftpass_http_timeouts_total{{phase="{phase}"}}']
            for phase in ("header", "idle", "body")}


@pytest.fixture(scope="module")
def guarded(pg_cluster, tmp_path_factory):
    """A server with all three time-outs at LIMIT seconds and the admin listener on."""
    with serving(pg_cluster, [USER], tmp_path_factory.mktemp("timeouts"),
                 admin_addr=f"127.0.0.1:{free_port()}", header_timeout_seconds=LIMIT,
                 idle_timeout_seconds=LIMIT, body_timeout_seconds=LIMIT) as server:
        yield server


def status_and_body(sock):
    """Reads one reply: (status, body)."""
    reply, _ = read_reply(sock)
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def close_times(socks, limit):
    """Seconds since each socket's start mark until the server closed it (None while open),
    watched together. `socks` maps a socket to its start mark; bytes sent by the server
    before closing are skipped."""
    closed = {}
    with selectors.DefaultSelector() as sel:
        for sock in socks:
            sock.setblocking(False)
            sel.register(sock, selectors.EVENT_READ)
        deadline = time.monotonic() + limit
        while len(closed) < len(socks) and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=0.05):
                try:
                    if key.fileobj.recv(65536):
                        continue
                except ConnectionResetError:
                    pass
                closed[key.fileobj] = time.monotonic() - socks[key.fileobj]
                sel.unregister(key.fileobj)
    return [closed.get(sock) for sock in socks]


# name, bytes sent at once, whether a reply comes first, bytes trickled after (one every
# 0.3 s), the phase
PHASES = [
    ("new connection that sends nothing", b"", False, b"", "idle"),
    ("kept connection after its reply", b"GET / HTTP/1.1\r\nHost: t\r\n\r\n", True, b"", "idle"),
    ("head that does not end", b"GET / HTTP/1.1\r\nHost: t\r\n", False, b"", "header"),
    ("head sent slowly", b"G", False, b"ET / HTTP/1.1\r\nX-Slow: aaaaaaaaaa", "header"),
    ("body that does not come",
     b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nabc", False, b"", "body"),
    ("body sent slowly", b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n", False,
     b"b" * 20, "body"),
]


def test_each_timeout_closes_its_connection_on_time(guarded):
    before = timeouts(guarded)
    mark = guarded.stdout_path.stat().st_size
    socks = {}
    for _, first, replied, _, _ in PHASES:
        sock = guarded.client.connect(timeout=10)
        sock.sendall(first)
        if replied:
            assert status_and_body(sock) == (200, INDEX_BODY)
        socks[sock] = time.monotonic()  # where the phase starts
    trickles = [(sock, phase[3]) for sock, phase in zip(socks, PHASES) if phase[3]]

    def trickle():
        for i in range(10):  # 3 s, past the limit
            time.sleep(0.3)
            for sock, data in trickles:
                if i < len(data):
                    try:
                        sock.send(data[i:i + 1])
                    except OSError:
                        pass

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        sending = pool.submit(trickle)
        seconds = close_times(socks, LIMIT + 4)
        sending.result()
    for (name, *_), after in zip(PHASES, seconds):
        assert after is not None, f"{name}: still open"
        assert LIMIT - 1 <= after <= LIMIT + 1, f"{name}: closed after {after:.2f} s"
    for sock in socks:
        sock.close()

    counted = timeouts(guarded)
    for phase in ("header", "idle", "body"):
        assert counted[phase] - before[phase] == sum(1 for p in PHASES if p[4] == phase), phase
    # The one reply is the only access line: closed connections leave none.
    lines = guarded.stdout_path.read_bytes()[mark:].decode().splitlines()
    assert [line for line in lines if line.startswith("[")] == [
        line for line in lines if line.endswith('| GET      "/"')]
    assert len([line for line in lines if line.startswith("[")]) == 1
    assert guarded.proc.poll() is None


def test_the_admin_listener_has_the_same_timeouts(guarded):
    # The admin port's connections wait under the same limits; they are not the main
    # listener's traffic, so its time-out counts stay as they were.
    before = timeouts(guarded)
    host, _, port = guarded.config["admin_addr"].rpartition(":")
    admin = Client(host, int(port))
    socks = {}
    for first in (b"", b"GET /live HTTP/1.1\r\nHost: t\r\n"):
        sock = admin.connect(timeout=10)
        sock.sendall(first)
        socks[sock] = time.monotonic()
    kept = admin.connect(timeout=10)
    kept.sendall(b"GET /live HTTP/1.1\r\nHost: t\r\n\r\n")
    assert status_and_body(kept) == (200, b"")
    socks[kept] = time.monotonic()
    seconds = close_times(socks, LIMIT + 4)
    for after in seconds:
        assert after is not None and LIMIT - 1 <= after <= LIMIT + 1, seconds
    for sock in socks:
        sock.close()
    assert timeouts(guarded) == before


def test_query_waiting_at_the_gate_is_never_timed_out(guarded):
    # Three queries at once: the gate releases one every 4 s, so the last waits about
    # 12 s, six times every limit, on a connection that sends nothing meanwhile.
    before = timeouts(guarded)
    expected = found_body(floor_of(USER[1], USER[2]))

    def query(_):
        start = time.monotonic()
        with guarded.client.connect(timeout=60) as sock:
            sock.sendall(b"GET /calc?request_id=" + USER[0].encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
            reply = status_and_body(sock)
            return reply, time.monotonic() - start

    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        results = list(pool.map(query, range(3)))
    for reply, _ in results:
        assert reply == (200, expected)
    assert max(elapsed for _, elapsed in results) >= 11
    assert timeouts(guarded) == before


def test_without_the_keys_waiting_connections_stay_open(liftpass_server):
    # The module's default server has no time-out keys: nothing closes a connection
    # that waits, whatever it waits for.
    assert "idle_timeout_seconds" not in liftpass_server.config
    silent = liftpass_server.client.connect(timeout=10)
    begun = liftpass_server.client.connect(timeout=10)
    begun.sendall(b"GET / HTTP/1.1\r\n")
    kept = liftpass_server.client.connect(timeout=10)
    kept.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
    assert status_and_body(kept) == (200, INDEX_BODY)
    socks = {silent: time.monotonic(), begun: time.monotonic(), kept: time.monotonic()}
    assert close_times(socks, 3 * LIMIT) == [None, None, None]
    for sock in socks:
        sock.setblocking(True)
        sock.settimeout(10)
    begun.sendall(b"Host: t\r\n\r\n")
    for sock in (silent, kept):
        sock.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
    for sock in socks:
        assert status_and_body(sock) == (200, INDEX_BODY)
        sock.close()
