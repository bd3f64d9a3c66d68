"""The graceful drain (shutdown_grace_seconds): on SIGTERM or SIGINT the queries already read
are answered at the gate's pace, new connections are refused, /ready answers 503, and the
process ends with status 0; a grace too short turns the rest away with 503; a second signal
ends the process at once. Without the key a signal ends the process at once, as always."""

import concurrent.futures
import contextlib
import json
import pathlib
import signal
import socket
import time

import pytest

from support.client import calc, read_reply
from support.constants import INTERNAL_ERROR_BODY, floor_of, found_body
from support.freeze import stopped
from support.metrics import samples
from support.polling import wait_until

USERS = [(f"d{n}", f"用户{n}", f"{n}号楼") for n in range(1, 6)]


@pytest.fixture(scope="module")
def service_users():
    return USERS


@pytest.fixture
def start(start_admin_server):
    """start(**fields): a listening server with an admin port on a database holding USERS."""
    return start_admin_server


def waiting_at_gate(server):
    """liftpass_gate_waiting from the admin listener."""
    _, _, body = server.admin.request("GET", "/metrics")
    for line in body.decode().splitlines():
        if line.startswith("liftpass_gate_waiting "):
            return float(line.split()[1])
    raise AssertionError("no liftpass_gate_waiting")


def send_queries(pool, server, ids):
    """Floor queries for `ids`, sent together; returns once all are at the gate."""
    futures = [pool.submit(calc, server.client, i) for i in ids]
    wait_until(lambda: waiting_at_gate(server) == len(ids), "queries at the gate", 10)
    return futures


def refused(server):
    try:
        socket.create_connection((server.host, server.port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_waiting_queries_are_answered_then_the_process_ends_normally(start, signum):
    server = start(shutdown_grace_seconds=30)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        futures = send_queries(pool, server, ["d1", "d2"])
        began = time.monotonic()
        server.proc.send_signal(signum)
        server.wait_output("停止接受新连接")
        # At once: not ready, still live, and the main port takes nothing new.
        assert server.admin.request("GET", "/ready")[0] == 503
        assert server.admin.request("GET", "/live")[0] == 200
        assert refused(server)
        for f, (uid, name, data) in zip(futures, USERS):
            status, _, body = f.result(timeout=30)
            assert (status, json.loads(body)) == (200, json.loads(found_body(floor_of(name, data))))
    assert server.proc.wait(timeout=10) == 0
    # The gate kept its pace: two queries, two holds.
    assert time.monotonic() - began >= 4
    out = server.stdout()
    # No db_timeout_seconds: a lookup under way has no limit, and the line says so.
    assert f"收到 {signum.name}，停止接受新连接，2 个查询在闸口最多再等 30 秒，数据库查询没有时限" in out
    assert "停止服务: 答复 2 个查询，拒绝 0 个" in out


def test_a_grace_too_short_turns_the_rest_away_with_503(start):
    """Four queries need 16 s; a grace of 6 s answers the first (4 s) and turns the rest
    away when it runs out, at once, with Connection: close."""
    server = start(shutdown_grace_seconds=6)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        # d1 first, so that it is the one held: the others wait behind it.
        futures = send_queries(pool, server, ["d1"])
        futures += [pool.submit(calc, server.client, i) for i in ("d2", "d3", "d4")]
        wait_until(lambda: waiting_at_gate(server) == 4, "queries at the gate", 10)
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        server.wait_output("停止接受新连接")
        replies = [f.result(timeout=30) for f in futures]
        ended = time.monotonic() - began
    assert server.proc.wait(timeout=10) == 0
    uid, name, data = USERS[0]
    assert (replies[0][0], json.loads(replies[0][2])) == (
        200, json.loads(found_body(floor_of(name, data))))
    for status, headers, body in replies[1:]:
        assert (status, headers.get("connection"), json.loads(body)) == (
            503, "close", {"success": False, "result": 0, "message": "服务正在停止，请重试"})
    # Turned away when the grace ran out, not at the gate's pace.
    assert 5 <= ended < 9
    out = server.stdout()
    assert "收到 SIGTERM，停止接受新连接，4 个查询在闸口最多再等 6 秒，数据库查询没有时限" in out
    assert "停止服务: 答复 1 个查询，拒绝 3 个" in out


def test_kept_connections_close_idle_ones_at_once_and_busy_ones_after_their_reply(start):
    server = start(shutdown_grace_seconds=30)
    idle = server.client.connect()
    idle.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    reply, _ = read_reply(idle)
    assert b"200 OK" in reply and b"Connection: close" not in reply
    busy = server.client.connect(timeout=30)
    busy.sendall(b"GET /calc?request_id=d1 HTTP/1.1\r\nHost: x\r\n\r\n")
    wait_until(lambda: waiting_at_gate(server) == 1, "the query at the gate", 10)
    server.proc.send_signal(signal.SIGTERM)
    server.wait_output("停止接受新连接")
    # The idle one is closed without a reply.
    idle.settimeout(5)
    assert idle.recv(100) == b""
    reply, rest = read_reply(busy)
    assert b"200 OK" in reply and b"Connection: close" in reply
    assert rest == b"" and busy.recv(100) == b""
    assert server.proc.wait(timeout=10) == 0


def test_a_second_signal_ends_the_process_at_once(start):
    server = start(shutdown_grace_seconds=30)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        futures = send_queries(pool, server, ["d1", "d2"])
        server.proc.send_signal(signal.SIGTERM)
        server.wait_output("停止接受新连接")
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(timeout=2) == -signal.SIGTERM
        for f in futures:
            with pytest.raises((ConnectionError, OSError)):
                f.result(timeout=10)
    assert "再次收到 SIGTERM，立即退出" in server.stdout()


def test_without_the_key_a_signal_ends_the_process_at_once(start):
    server = start()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        [future] = send_queries(pool, server, ["d1"])
        server.proc.send_signal(signal.SIGTERM)
        assert server.proc.wait(timeout=2) == -signal.SIGTERM
        with pytest.raises((ConnectionError, OSError)):
            future.result(timeout=10)
    assert "停止接受新连接" not in server.stdout()


def lookup_retries(server):
    _, _, body = server.admin.request("GET", "/metrics", timeout=10)
    return samples(body.decode())["liftpass_lookup_retries_total"]


def cluster_processes(cluster):
    """The postmaster and its children: every process of the cluster."""
    main = int((pathlib.Path(cluster.data_dir) / "postmaster.pid").read_text().split()[0])
    pids = [main]
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == main:
            pids.append(int(stat.parent.name))
    return pids


@contextlib.contextmanager
def outage(cluster, kind):
    """The database out of reach for the block: `stopped` refuses connections at once,
    `stalled` (every process stopped by SIGSTOP) takes them and never answers."""
    if kind == "stopped":
        cluster.stop()
        try:
            yield
        finally:
            cluster.start()
        return
    with stopped(cluster_processes(cluster)):
        yield


GRACE, LIMIT, SLACK = 5, 3, 1.5


@pytest.mark.parametrize("kind", ["stopped", "stalled"])
def test_a_lookup_retrying_at_the_graces_end_begins_no_new_try(start, pg_cluster, kind):
    """With the database gone, a released query goes on trying through the grace, then
    tries no more: the process ends within grace + one db_timeout_seconds + the closing's
    second, as its line says, however long db_retry_seconds would have gone on."""
    server = start(shutdown_grace_seconds=GRACE, db_retry_seconds=30, db_timeout_seconds=LIMIT)
    bound = GRACE + LIMIT + 1
    with concurrent.futures.ThreadPoolExecutor(1) as pool, outage(pg_cluster, kind):
        reply = pool.submit(calc, server.client, "d1")
        wait_until(lambda: lookup_retries(server) >= 1, "the lookup to be tried again", 30)
        time.sleep(1)
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        status, _, body = reply.result(timeout=60)
        code = server.proc.wait(timeout=60)
        ended = time.monotonic() - began
    assert (status, body, code) == (500, INTERNAL_ERROR_BODY, 0)
    # Tried until the grace's end, not cut at the signal; then at most the try in flight.
    assert GRACE - 0.5 <= ended <= bound + SLACK, ended
    out = server.stdout()
    assert (f"收到 SIGTERM，停止接受新连接，1 个查询最多再等 {GRACE + LIMIT} 秒，"
            f"{bound} 秒内退出") in out
    assert "停止服务: 答复 1 个查询，拒绝 0 个" in out
