"""Waits told to end when the events meet in one turn of the loop: the process is stopped
(SIGSTOP) while the events pile up, so that they are all found together when it resumes.
A held query whose client closes or resets as its hold ends leaves the gate working; a
drain started while connections wait to be accepted stops accepting; a pipelined pair
then a half-close gets both answers; a frozen database connection does not keep /ready
at 503 once a fresh probe succeeds."""

import concurrent.futures
import os
import signal
import socket
import struct
import time

import pytest

from support.client import Client, calc, read_reply
from support.constants import INDEX_BODY, floor_of, found_body
from support.fixtures import serving
from support.net import free_port
from support.polling import wait_until

USERS = [("1001", "张伟", "A座 12层"), ("1002", "Li Na", "staff")]
FOUND = found_body(floor_of("张伟", "A座 12层"))
HOLD = 4


def request_bytes(target):
    return f"GET {target} HTTP/1.1\r\nHost: liftpass\r\n\r\n".encode()


def status_of(reply):
    return int(reply.split(b" ", 2)[1])


@pytest.fixture
def server_with(pg_cluster, tmp_path):
    """serving() with these keys and an admin listener; resumed and stopped after the test."""
    started = []

    def start(**fields):
        context = serving(pg_cluster, USERS, tmp_path / f"s{len(started)}",
                          admin_addr=f"127.0.0.1:{free_port()}", **fields)
        (tmp_path / f"s{len(started)}").mkdir()
        started.append(context)
        server = context.__enter__()
        host, _, port = server.config["admin_addr"].rpartition(":")
        server.admin = Client(host, int(port))
        return server

    yield start
    for context in started:
        context.__exit__(None, None, None)


@pytest.fixture
def frozen():
    """freeze(pid): SIGSTOPs a process; every one is resumed after the test."""
    pids = []

    def freeze(pid):
        pids.append(pid)
        os.kill(pid, signal.SIGSTOP)

    yield freeze
    for pid in pids:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


def leave(sock, how):
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


@pytest.mark.parametrize("how", ["close", "reset"])
def test_a_client_gone_as_its_hold_ends_leaves_the_gate_working(server_with, frozen, how):
    server = server_with(gate_drop_abandoned=1)
    held = server.client.connect(timeout=30)
    held.sendall(request_bytes("/calc?request_id=1001"))
    time.sleep(1)
    frozen(server.proc.pid)
    leave(held, how)
    # Past the hold's end: on resume the departure and the hold's timer are found due
    # in the same turn.
    time.sleep(HOLD)
    os.kill(server.proc.pid, signal.SIGCONT)
    start = time.monotonic()
    status, _, body = calc(server.client, "1002")
    elapsed = time.monotonic() - start
    assert (status, body) == (200, found_body(floor_of("Li Na", "staff")))
    assert HOLD <= elapsed < 2 * HOLD, "answered in its own hold"


def test_a_drain_started_with_connections_waiting_stops_accepting(server_with, frozen):
    server = server_with(shutdown_grace_seconds=10)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        in_flight = pool.submit(calc, server.client, "1001")
        wait_until(lambda: b"liftpass_gate_waiting 1" in
                   server.admin.request("GET", "/metrics")[2], "a query at the gate", 10)
        frozen(server.proc.pid)
        # Queued in the kernel while the process is stopped: its accepts complete at once.
        waiting = [server.client.connect(timeout=10) for _ in range(5)]
        os.kill(server.proc.pid, signal.SIGTERM)
        os.kill(server.proc.pid, signal.SIGCONT)
        time.sleep(1)
        try:
            late = server.client.connect(timeout=2)
        except ConnectionRefusedError:
            late = None
        if late is not None:
            with late:
                late.sendall(request_bytes("/"))
                try:
                    reply, _ = read_reply(late)
                except (ConnectionError, socket.timeout):
                    reply = b""
            assert not reply.startswith(b"HTTP/1.1 200"), "a connection made in the drain was served"
        assert in_flight.result(timeout=15)[:3:2] == (200, FOUND)
        for sock in waiting:
            sock.close()
    assert server.proc.wait(timeout=15) == 0


def test_a_pipelined_pair_then_a_half_close_gets_both_answers(server_with):
    server = server_with(gate_drop_abandoned=1)
    with server.client.connect(timeout=30) as s:
        s.sendall(request_bytes("/calc?request_id=1001") + request_bytes("/"))
        s.shutdown(socket.SHUT_WR)
        first, rest = read_reply(s)
        second, _ = read_reply(s, rest)
    assert status_of(first) == 200 and first.endswith(FOUND)
    assert status_of(second) == 200 and second.endswith(INDEX_BODY)


def test_a_frozen_database_connection_does_not_keep_ready_down(server_with, frozen, pg_cluster):
    server = server_with()  # db_timeout_seconds off
    assert server.admin.request("GET", "/ready")[0] == 200
    dbname = server.config["db_name"]
    backends = [pid for (pid,) in pg_cluster.sql(
        "SELECT pid FROM pg_stat_activity WHERE datname = %s AND pid <> pg_backend_pid()",
        (dbname,))]
    assert len(backends) == 1, "the pool keeps the one connection the probe used"
    frozen(backends[0])
    # The probe on the frozen connection hangs; once it is past its own deadline, a fresh
    # one on a new connection answers for the requests that come.
    assert server.admin.request("GET", "/ready", timeout=10)[0] == 503
    wait_until(lambda: server.admin.request("GET", "/ready", timeout=10)[0] == 200,
               "/ready back to 200", 20)
    assert calc(server.client, "1001")[::2] == (200, FOUND)
