"""Floor queries while the database misbehaves: statements stuck at the server, and a
server process terminated under a waiting statement."""

import concurrent.futures
import os
import signal

import pytest

from support.constants import INDEX_BODY, INTERNAL_ERROR_BODY, floor_of
from support.constants import found_body as found_floor_body
from support.polling import wait_until
from support.server import updatedb

USER = ("1001", "张伟", "A座 12层")
INDEX_TEXT = INDEX_BODY
INTERNAL_ERROR = INTERNAL_ERROR_BODY
APP_NAME = "liftpass-faults"


def found_body():
    return found_floor_body(floor_of(USER[1], USER[2]))


def calc(server, request_id="1001"):
    return server.client.request("GET", "/calc?request_id=" + request_id, timeout=120)


@pytest.fixture
def service(pg_cluster, fresh_db, make_config, start_server):
    """The service on a database with one user; its backends carry APP_NAME."""
    config = make_config(dbname=fresh_db)
    updatedb(config)
    pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                   dbname=fresh_db)
    return start_server(config, env=dict(os.environ, PGAPPNAME=APP_NAME))


@pytest.fixture
def table_lock(pg_cluster, fresh_db):
    """lock() takes ACCESS EXCLUSIVE on user_infos in an open transaction; release() ends it."""

    class Lock:
        def __init__(self):
            self.conn = pg_cluster.connect(dbname=fresh_db)
            self.held = False

        def lock(self):
            with self.conn.cursor() as cur:
                cur.execute("BEGIN")
                cur.execute("LOCK TABLE user_infos IN ACCESS EXCLUSIVE MODE")
            self.held = True

        def release(self):
            if self.held:
                with self.conn.cursor() as cur:
                    cur.execute("COMMIT")
                self.held = False

    lock = Lock()
    try:
        yield lock
    finally:
        lock.release()
        lock.conn.close()


def lock_waiters(cluster, dbname):
    """PIDs of the service's server processes waiting for a lock."""
    rows = cluster.sql("SELECT pid FROM pg_stat_activity WHERE application_name = %s "
                       "AND datname = %s AND wait_event_type = 'Lock' ORDER BY pid",
                       (APP_NAME, dbname))
    return [row[0] for row in rows]


def test_stuck_statements_do_not_hold_up_later_queries(service, pg_cluster, fresh_db,
                                                       table_lock):
    table_lock.lock()
    stopped = []
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        try:
            stuck = [pool.submit(calc, service) for _ in range(4)]
            # The gate lets them through one by one; each then waits for the lock.
            pids = wait_until(lambda: (lambda p: p if len(p) == 4 else None)(
                lock_waiters(pg_cluster, fresh_db)), "four lookups waiting for the lock", timeout=60)
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
                stopped.append(pid)
            # The lock is granted to the stopped processes, which never answer.
            table_lock.release()

            status, _, body = service.client.request("GET", "/", timeout=10)
            assert (status, body) == (200, INDEX_TEXT)
            status, _, body = calc(service)
            assert (status, body) == (200, found_body())
            assert not any(f.done() for f in stuck)
            assert service.client.request("GET", "/", timeout=10)[:3:2] == (200, INDEX_TEXT)
        finally:
            table_lock.release()
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
        for f in stuck:
            assert f.result()[0:3:2] == (200, found_body())
    assert service.stdout().count("找到 1001 的记录: ") == 5


def test_statement_whose_server_process_is_terminated_fails_and_is_not_rerun(
        service, pg_cluster, fresh_db, table_lock):
    table_lock.lock()
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        reply = pool.submit(calc, service)
        [victim] = wait_until(lambda: lock_waiters(pg_cluster, fresh_db), "the lookup to wait")
        assert pg_cluster.sql("SELECT pg_terminate_backend(%s)", (victim,)) == [(True,)]
        # Run again elsewhere, the statement would wait for the lock once more.
        wait_until(lambda: reply.done() or [p for p in lock_waiters(pg_cluster, fresh_db)
                                          if p != victim],
                 "the reply or another waiting lookup")
        table_lock.release()
        status, _, body = reply.result()
    assert (status, body) == (500, INTERNAL_ERROR)
    line = ("查询 1001 的记录失败: FATAL: terminating connection due to administrator command "
            "(SQLSTATE 57P01)\n")
    assert line in service.stdout()
    assert service.stdout().count("1001 的记录") == 1

    status, _, body = calc(service)
    assert (status, body) == (200, found_body())
    assert "找到 1001 的记录: " in service.stdout()
