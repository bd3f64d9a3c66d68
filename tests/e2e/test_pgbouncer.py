"""`updatedb` and `start` through a real PgBouncer (Debian's, with its default settings, among
them an empty `ignore_startup_parameters`), in session and in transaction pooling: the
start-up is accepted, the session's time zone is Asia/Shanghai as the server sees it, and two
instances sharing one small pool answer found, not-found and concurrent queries right.

Each mode gets its own PgBouncer in front of the shared cluster. In transaction mode the pool
holds a single server connection, so every statement of both instances runs on it in turn.
"""

import concurrent.futures
import os

import pytest

from support.client import calc
from support.constants import NO_RECORD_BODY, floor_of, found_body
from support.pgbouncer import PgBouncer
from support.server import updatedb

USERS = [("1001", "张伟", "A座 12层"), ("1002", "李娜", "B座 3层")]
# Session pooling gives each client connection a server connection for its whole life: the
# pool must hold what both instances keep open.
POOL_SIZES = {"session": 6, "transaction": 1}


def expected(request_id):
    for user in USERS:
        if user[0] == request_id:
            return found_body(floor_of(user[1], user[2]))
    return NO_RECORD_BODY


@pytest.fixture(params=["session", "transaction"])
def bouncer(request, pg_cluster):
    b = PgBouncer(pg_cluster, pool_mode=request.param,
                  pool_size=POOL_SIZES[request.param]).start()
    try:
        yield b
    finally:
        b.stop()


def clean_env():
    return {k: v for k, v in os.environ.items() if not k.startswith("PG")}


def test_updatedb_then_two_instances_share_the_pool(bouncer, pg_cluster, fresh_db, make_config,
                                                    start_server):
    config = make_config(dbname=fresh_db, db_port=bouncer.port)
    updatedb(config)
    assert pg_cluster.sql("SELECT indexname FROM pg_indexes WHERE tablename = 'user_infos' "
                          "ORDER BY indexname", dbname=fresh_db) == [
        ("idx_user_infos_id",), ("user_infos_pkey",)]
    for user in USERS:
        pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", user,
                       dbname=fresh_db)
    # A second run finds the table and changes nothing (its reads run through the pool too).
    updatedb(config)

    servers = [start_server(make_config(dbname=fresh_db, db_port=bouncer.port), env=clean_env())
               for _ in range(2)]
    ids = ["1001", "9999", "1002", "1001"]
    with concurrent.futures.ThreadPoolExecutor(len(ids) * len(servers)) as pool:
        futures = {pool.submit(calc, server.client, rid): rid for server in servers for rid in ids}
        answers = [(futures[f], f.result()) for f in futures]
    for rid, (status, _, body) in answers:
        assert (rid, status, body) == (rid, 200, expected(rid))
    assert "unsupported startup parameter" not in bouncer.log()


def test_session_time_zone_as_the_server_sees_it(bouncer, pg_cluster, fresh_db, make_config,
                                                start_server):
    # A view in place of the table: its user_data is the TimeZone of the server session
    # that runs the lookup.
    pg_cluster.sql("CREATE VIEW user_infos AS SELECT '1'::text AS id, 'tz'::text AS name, "
                   "current_setting('TimeZone') AS user_data", dbname=fresh_db)
    pg_cluster.sql(f"GRANT SELECT ON user_infos TO {pg_cluster.user}", dbname=fresh_db)
    server = start_server(make_config(dbname=fresh_db, db_port=bouncer.port), env=clean_env())
    status, _, body = calc(server.client, "1")
    # (The cluster's own default is Etc/UTC, whose floor differs.)
    assert (status, body) == (200, found_body(floor_of("tz", "Asia/Shanghai")))
