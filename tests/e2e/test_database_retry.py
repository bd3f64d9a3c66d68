"""db_retry_seconds: a lookup that fails because the database went away (stopped, restarting,
a pooler restarted) is sent again on a new connection until the budget runs out, so the client
gets its floor instead of a 500; a failure no new connection can cure (a missing table) is
answered at once. Without the key: one try, as always. Each pair of instances here runs side
by side, one with the key and one without, against the same database.

This module stops and starts its session's cluster.
"""

import concurrent.futures
import time

import pytest

from support.client import Client, calc
from support.config import write_config
from support.constants import INTERNAL_ERROR_BODY, NO_RECORD_BODY, floor_of, found_body
from support.floor_load import FloorLoad
from support.metrics import samples
from support.net import free_port
from support.pgbouncer import PgBouncer
from support.polling import wait_until
from support.server import Server, updatedb

USERS = [("1001", "张伟", "A座 12层"), ("1002", "李娜", "B座 3层"), ("1003", "王芳", "C座 7层")]
RETRIES = "liftpass_lookup_retries_total"


def expected(request_id):
    for rid, name, data in USERS:
        if rid == request_id:
            return found_body(floor_of(name, data))
    return NO_RECORD_BODY


@pytest.fixture(scope="module")
def database(pg_cluster, tmp_path_factory):
    dbname = pg_cluster.create_database()
    updatedb(write_config(tmp_path_factory.mktemp("updatedb") / "config.json", pg_cluster,
                          db_name=dbname))
    for user in USERS:
        pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", user,
                       dbname=dbname)
    yield dbname
    if not pg_cluster.is_running():
        pg_cluster.start()
    pg_cluster.drop_database(dbname)


def retries(server):
    host, _, port = server.config["admin_addr"].rpartition(":")
    status, _, body = Client(host, int(port)).request("GET", "/metrics", timeout=10)
    assert status == 200
    return samples(body.decode())[RETRIES]


@pytest.fixture
def pair(pg_cluster, tmp_path):
    """start(dbname, **fields): (without, with), two listening instances, the second with
    db_retry_seconds 30; both with an admin listener."""
    servers = []

    def start(dbname, **fields):
        for name, budget in (("without", None), ("with", 30)):
            workdir = tmp_path / name
            workdir.mkdir()
            config = write_config(workdir / "config.json", pg_cluster, db_name=dbname,
                                  db_retry_seconds=budget,
                                  admin_addr=f"127.0.0.1:{free_port()}", **fields)
            servers.append(Server(workdir, config))
        for server in servers:
            server.wait_listening()
        return tuple(servers)

    yield start
    for server in servers:
        server.stop()


def test_a_lookup_meeting_a_stopped_server_waits_for_it_with_the_key(pg_cluster, database, pair):
    without, with_key = pair(database)
    for server in (without, with_key):
        assert calc(server.client, "1001")[0:3:2] == (200, expected("1001"))
    pg_cluster.stop()
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            replies = [pool.submit(calc, server.client, "1002") for server in (without, with_key)]
            # Without the key the one try fails and is answered; with it the lookup goes on
            # trying while the server is down.
            status, _, body = replies[0].result()
            assert (status, body) == (500, INTERNAL_ERROR_BODY)
            wait_until(lambda: retries(with_key) >= 2, "the lookup to be tried again")
            assert not replies[1].done()
            pg_cluster.start()
            assert replies[1].result()[0:3:2] == (200, expected("1002"))
    finally:
        if not pg_cluster.is_running():
            pg_cluster.start()
    assert "查询 1002 的记录失败: failed to connect to `host=127.0.0.1 " in without.stdout()
    assert "1002 的记录失败" not in with_key.stdout()
    assert "找到 1002 的记录: " in with_key.stdout()
    assert retries(without) == 0


def test_a_missing_table_is_not_tried_again(pg_cluster, pair):
    dbname = pg_cluster.create_database()
    try:
        without, with_key = pair(dbname)
        status, _, body = calc(with_key.client, "1001")
        assert (status, body) == (500, INTERNAL_ERROR_BODY)
        assert retries(with_key) == 0
        assert with_key.stdout().count("查询 1001 的记录失败: ERROR: relation \"user_infos\" "
                                       "does not exist (SQLSTATE 42P01)") == 1
    finally:
        pg_cluster.drop_database(dbname)


def test_a_pgbouncer_restart_under_load_fails_no_answer_with_the_key(pg_cluster, database, pair):
    bouncer = PgBouncer(pg_cluster, pool_mode="session", pool_size=6).start()
    try:
        without, with_key = pair(database, db_port=bouncer.port)
        ids = [rid for rid, _, _ in USERS] + ["9999"]
        loads = [FloorLoad(server.client, ids, clients=3).start() for server in (without, with_key)]
        time.sleep(5)
        bouncer.kill()
        # Down for longer than a gate slot: each instance releases a lookup meanwhile.
        time.sleep(6)
        bouncer.start()
        time.sleep(5)
        answers_without, answers_with = [load.stop() for load in loads]
    finally:
        bouncer.stop()

    for a in answers_with:
        assert (a.request_id, a.status, a.body) == (a.request_id, 200, expected(a.request_id))
    assert retries(with_key) > 0
    failed = [a for a in answers_without if a.status != 200]
    assert failed, "the restart cost the instance without the key nothing: no outage seen"
    for a in answers_without:
        want = (200, expected(a.request_id)) if a.status == 200 else (500, INTERNAL_ERROR_BODY)
        assert (a.request_id, a.status, a.body) == (a.request_id, *want)
