"""The gate under overload: turning away at once what would wait past
gate_max_wait_seconds, and letting queries whose client has gone leave the gate under
gate_drop_abandoned; without the keys, every query waits its turn, departed or not."""

import concurrent.futures
import re
import socket
import struct
import threading
import time

import pytest

from support.client import Client, read_reply
from support.constants import (BUSY_BODY, CANCELLED_BODY, INDEX_BODY, floor_of, found_body)
from support.fixtures import serving
from support.metrics import samples
from support.net import free_port

USERS = [("1001", "张伟", "A座 12层"), ("1002", "Li Na", "staff")]
FOUND = found_body(floor_of("张伟", "A座 12层"))


def request_bytes(target, extra=""):
    return f"GET {target} HTTP/1.1\r\nHost: liftpass\r\n{extra}\r\n".encode()


def reply_parts(reply):
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    return int(lines[0].split()[1]), headers, body


def metrics(server):
    host, _, port = server.config["admin_addr"].rpartition(":")
    status, _, body = Client(host, int(port)).request("GET", "/metrics", timeout=10)
    assert status == 200
    return samples(body.decode())


def outcome(sampled, name):
    return sampled.get(f'liftpass_floor_queries_total{{outcome="{name}"}}')


@pytest.fixture
def server_with(pg_cluster, tmp_path):
    """serving() with these keys and an admin listener; stopped after the test."""
    def start(**fields):
        started = serving(pg_cluster, USERS, tmp_path, admin_addr=f"127.0.0.1:{free_port()}",
                          **fields)
        servers.append(started)
        return started.__enter__()

    servers = []
    yield start
    for started in servers:
        started.__exit__(None, None, None)


def test_queries_past_the_limit_are_turned_away_at_once(server_with):
    server = server_with(gate_max_wait_seconds=10)
    barrier = threading.Barrier(6)

    def query(_):
        with server.client.connect(timeout=30) as s:
            barrier.wait()
            start = time.monotonic()
            s.sendall(request_bytes("/calc?request_id=1001"))
            reply, _ = read_reply(s)
            return reply_parts(reply), time.monotonic() - start

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        results = sorted(pool.map(query, range(6)), key=lambda r: r[1])
    # Predicted waits 4 and 8 s are admitted; 12 s and more (4 s of the hold in progress,
    # 4 per query ahead, 4 of its own) is past 10: 503. The first told is a second after
    # the 2 s until it would fit; each of the others a hold after the one before.
    turned, answered = results[:4], results[4:]
    for (status, headers, body), elapsed in turned:
        assert (status, body) == (503, BUSY_BODY)
        assert elapsed < 1
    told = sorted(int(headers["retry-after"]) for (_, headers, _), _ in turned)
    assert told[0] in (2, 3) and told == [told[0] + 4 * i for i in range(4)], told
    (s1, _, b1), first = answered[0]
    (s2, _, b2), second = answered[1]
    assert (s1, b1, s2, b2) == (200, FOUND, 200, FOUND)
    assert 4 <= first < 6 and 8 <= second < 10, (first, second)

    out = server.stdout()
    assert out.count("找到 1001 的记录") == 2, "the four turned away are not looked up"
    assert len(re.findall(r"\| 503 \|.*\"/calc\?request_id=1001\"", out)) == 4, out
    sampled = metrics(server)
    assert (outcome(sampled, "turned_away"), outcome(sampled, "found")) == (4, 2)
    assert sampled["liftpass_gate_waiting"] == 0


def test_turned_away_together_come_back_apart_and_are_admitted(server_with):
    limit = 8
    server = server_with(gate_max_wait_seconds=limit)
    barrier = threading.Barrier(4)

    def ask():
        start = time.monotonic()
        with server.client.connect(timeout=30) as s:
            s.sendall(request_bytes("/calc?request_id=1001"))
            reply, _ = read_reply(s)
        return reply_parts(reply), time.monotonic() - start

    def obey(_):
        barrier.wait()
        tries = [ask()]
        while tries[-1][0][0] == 503 and len(tries) < 3:
            time.sleep(int(tries[-1][0][1]["retry-after"]))
            tries.append(ask())
        return tries

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        clients = list(pool.map(obey, range(4)))
    # Two fit under 8 s; the other two are told 5 and 9 s (a second after the first place,
    # a hold apart), and each is admitted when it comes back, waiting less than the limit
    # (those admitted at once wait up to it, plus their lookup and the trip).
    first = sorted(len(tries) for tries in clients)
    assert first == [1, 1, 2, 2], clients
    told = sorted(int(tries[0][0][1]["retry-after"]) for tries in clients if len(tries) == 2)
    assert told == [5, 9], clients
    for tries in clients:
        (status, _, body), waited = tries[-1]
        assert (status, body) == (200, FOUND), clients
        assert waited < (limit if len(tries) == 2 else limit + 0.5), clients
    sampled = metrics(server)
    assert (outcome(sampled, "turned_away"), outcome(sampled, "found")) == (2, 4)


def leave(sock, reset):
    if reset:  # a reset instead of an orderly close
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("drop,departing", [(1, 5), (None, 2)], ids=["dropped", "kept"])
def test_queries_whose_client_went(server_with, drop, departing):
    server = server_with(gate_drop_abandoned=drop)
    start = time.monotonic()
    socks = []
    for i in range(departing):
        s = server.client.connect()
        s.sendall(request_bytes(f"/calc?request_id=gone-{i}"))
        socks.append(s)
    time.sleep(1)
    for i, s in enumerate(socks):
        leave(s, reset=i % 2 == 1)
    time.sleep(0.5)
    sent = time.monotonic()
    status, _, body = server.client.request("GET", "/calc?request_id=1002")
    answered = time.monotonic()
    assert (status, body) == (200, found_body(floor_of("Li Na", "staff")))
    # The first departed query was taken at once: its hold runs to its end either way.
    # With the key the rest left the queue, so the fresh query is taken when that hold
    # ends; without it each departed query still takes its four seconds.
    if drop:
        assert 8 <= answered - start < 10, answered - start
        assert answered - sent < 8
    else:
        assert answered - start >= 4 * (departing + 1), answered - start

    out = server.stdout()
    sampled = metrics(server)
    looked_up = re.findall(r"没有找到 gone-\d+ 的记录", out)
    if drop:
        assert looked_up == [], "departed queries are not looked up"
        assert outcome(sampled, "abandoned") == departing
        for i in range(departing):
            assert re.search(rf"\| 503 \|.*\"/calc\?request_id=gone-{i}\"", out), out
    else:
        assert len(looked_up) == departing
        assert outcome(sampled, "abandoned") == 0
    assert sampled["liftpass_gate_waiting"] == 0


def test_pipelined_request_and_half_close_are_not_a_departure(server_with):
    server = server_with(gate_drop_abandoned=1)
    with server.client.connect(timeout=30) as s:
        start = time.monotonic()
        s.sendall(request_bytes("/calc?request_id=1001"))
        time.sleep(1)
        # While the query waits: the next request, then the end of what this client sends.
        s.sendall(request_bytes("/"))
        s.shutdown(socket.SHUT_WR)
        first, rest = read_reply(s)
        elapsed = time.monotonic() - start
        second, rest = read_reply(s, rest)
    assert reply_parts(first)[0::2] == (200, FOUND)
    assert elapsed >= 4
    assert reply_parts(second)[0::2] == (200, INDEX_BODY)
    assert outcome(metrics(server), "abandoned") == 0


def test_half_close_after_a_lone_request_is_a_departure_told_in_the_reply(server_with):
    server = server_with(gate_drop_abandoned=1)
    with server.client.connect(timeout=30) as s:
        start = time.monotonic()
        s.sendall(request_bytes("/calc?request_id=1001"))
        s.shutdown(socket.SHUT_WR)
        reply, _ = read_reply(s)
        elapsed = time.monotonic() - start
    assert reply_parts(reply)[0::2] == (503, CANCELLED_BODY)
    assert elapsed < 2
    # The gate held the departed query all the same: the next one waits out that hold.
    status, _, body = server.client.request("GET", "/calc?request_id=1001")
    assert (status, body) == (200, FOUND)
    assert time.monotonic() - start >= 8
    assert "找到 1001 的记录" in server.stdout()
    assert server.stdout().count("找到 1001 的记录") == 1
