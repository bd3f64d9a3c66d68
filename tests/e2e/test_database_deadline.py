"""db_timeout_seconds: a deadline on each try at the database (the reuse test of a pooled
connection, the opening over every address, the statement: all of it), tried with server
processes stopped by SIGSTOP (they keep their sockets open and answer nothing, as a server
behind a cut path would) and with a listener that takes connections and never answers.

A floor query waits its 4 s in the gate first; the figures below count from its release.
Without the key nothing is given up on: a stopped server process is waited for.
"""

import concurrent.futures
import contextlib
import os
import socket
import subprocess
import threading
import time

import pytest

from support.constants import INTERNAL_ERROR_BODY, floor_of, found_body
from support.freeze import stopped
from support.polling import wait_until
from support.server import BIN, updatedb

USER = ("1001", "张伟", "A座 12层")
FOUND = found_body(floor_of(USER[1], USER[2]))
APP = f"liftpass-deadline-{os.getpid()}"
HOLD = 4.0  # the gate's hold before a query is released
LIMIT = 3
SLACK = 1.0


def calc(server):
    status, _, body = server.client.request("GET", "/calc?request_id=" + USER[0], timeout=120)
    return status, body


def backends(cluster, dbname, extra=""):
    return [row[0] for row in cluster.sql(
        "SELECT pid FROM pg_stat_activity WHERE application_name = %s AND datname = %s " + extra,
        (APP, dbname))]


@pytest.fixture
def make_service(pg_cluster, fresh_db, make_config, start_server):
    """make_service(**fields): the service on a database with one user, its one idle
    connection checked; its connections carry APP."""
    def make(**fields):
        config = make_config(dbname=fresh_db, **fields)
        updatedb(config)
        pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                       dbname=fresh_db)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["PGAPPNAME"] = APP
        server = start_server(config, env=env)
        wait_until(lambda: len(backends(pg_cluster, fresh_db)) == 1, "the checked connection")
        return server
    return make


def test_pooled_connection_whose_server_is_stopped_fails_its_reuse_test(make_service,
                                                                        pg_cluster, fresh_db):
    server = make_service(db_timeout_seconds=LIMIT)
    [pid] = backends(pg_cluster, fresh_db)
    with stopped([pid]):
        sent = time.monotonic()
        assert calc(server) == (200, FOUND)
        took = time.monotonic() - sent
    # The reuse test waited half the try's limit, then the lookup went to a new connection
    # in the other half: one limit for all of it.
    assert HOLD + LIMIT / 2 - 0.5 <= took <= HOLD + LIMIT / 2 + SLACK, took
    # Dropped, never reused: once it runs again the server process sees the end and goes.
    wait_until(lambda: pid not in backends(pg_cluster, fresh_db), "the dropped connection to end")


def test_lookup_in_flight_whose_server_is_stopped_answers_500(make_service, pg_cluster,
                                                              fresh_db):
    server = make_service(db_timeout_seconds=LIMIT)
    # Hold the lookup at the server with a lock, stop its server process there, let go.
    locker = pg_cluster.connect(dbname=fresh_db)
    try:
        with locker.cursor() as cur:
            cur.execute("BEGIN")
            cur.execute("LOCK TABLE user_infos IN ACCESS EXCLUSIVE MODE")
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            sent = time.monotonic()
            answer = pool.submit(calc, server)
            [pid] = wait_until(lambda: backends(pg_cluster, fresh_db,
                                                "AND wait_event_type = 'Lock'"), "the lookup")
            with stopped([pid]):
                with locker.cursor() as cur:
                    cur.execute("COMMIT")
                assert answer.result() == (500, INTERNAL_ERROR_BODY)
                took = time.monotonic() - sent
                assert took <= HOLD + LIMIT + SLACK, took
                # The next query opens a fresh connection.
                assert calc(server) == (200, FOUND)
    finally:
        locker.close()
    assert "the statement timed out after 3 s (db_timeout_seconds)" in server.stdout()


def test_without_the_key_a_stopped_server_is_waited_for(make_service, pg_cluster, fresh_db):
    server = make_service()
    [pid] = backends(pg_cluster, fresh_db)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        with stopped([pid]):
            answer = pool.submit(calc, server)
            time.sleep(HOLD + LIMIT + 2 * SLACK)
            assert not answer.done()
        assert answer.result() == (200, FOUND)
    assert backends(pg_cluster, fresh_db) == [pid]


@contextlib.contextmanager
def silent_listener():
    """A port of 127.0.0.1 whose connections the kernel takes and nobody ever answers."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield s.getsockname()[1]


@pytest.mark.parametrize("command", ["start", "updatedb"])
@pytest.mark.parametrize("hosts, roles, limit, connect_timeout, detail", [
    ("127.0.0.1", None, LIMIT, None,
     "opening the connection to 127.0.0.1:{port} timed out after 3 s (db_timeout_seconds)"),
    ("127.0.0.1", None, None, "2", "timeout expired"),
    ("127.0.0.1", None, LIMIT, "2", "timeout expired"),  # the shorter of the two counts
    # Three silent addresses, two passes: six attempts, and still one limit for them all.
    ("127.0.0.1,127.0.0.1,127.0.0.1", "prefer-standby", LIMIT, None,
     "opening the connection to 127.0.0.1:{port} timed out after 3 s (db_timeout_seconds)"),
])
def test_opening_is_bounded(make_config, tmp_path, command, hosts, roles, limit,
                            connect_timeout, detail):
    with silent_listener() as port:
        config = make_config(db_addr=hosts, db_port=port, db_timeout_seconds=limit,
                             db_target_session_attrs=roles)
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        if connect_timeout:
            env["PGCONNECT_TIMEOUT"] = connect_timeout
        # Timed from the end of `start`'s ballast, whose build takes seconds under the
        # sanitizers; `updatedb` has none and is timed from its launch.
        proc = subprocess.Popen([BIN, command, "-config", str(config)], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        guard = threading.Timer(60, proc.kill)
        guard.start()
        sent = time.monotonic()
        ballast_built = False
        output = ""
        for line in proc.stdout:
            output += line.decode()
            if "应用程序初始化成功" in output and not ballast_built:
                ballast_built, sent = True, time.monotonic()
        returncode = proc.wait()
        took = time.monotonic() - sent
        guard.cancel()
    assert returncode == 1, output
    assert ": failed to receive message (" + detail.format(port=port) + ")" in output, output
    assert ballast_built == (command == "start"), output
    bound = min(int(x) for x in (limit, connect_timeout) if x)
    assert took <= bound + 2 * SLACK, took


@pytest.mark.parametrize("command", ["start", "updatedb"])
def test_negative_limit_ends_the_command(make_config, command):
    config = make_config(db_timeout_seconds=-5)
    r = subprocess.run([BIN, command, "-config", str(config)], capture_output=True, timeout=60)
    output = r.stdout.decode() + r.stderr.decode()
    assert r.returncode == 1, output
    assert "解析配置文件失败: db_timeout_seconds is -5: it may not be negative" in output, output
