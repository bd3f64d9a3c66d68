"""`start` and `updatedb` against a primary and its streaming hot standby: which server each
role connects to, reads that follow the standby's replay, and what a stopped server changes.

The primary is 127.0.0.1, the standby 127.0.0.2, one port for both. Each instance gets its own
PGAPPNAME, so pg_stat_activity on each server shows where its connections are and what they
ran last. One pair of servers serves the whole module; a test that stops one starts it again.
"""

import concurrent.futures
import itertools
import os
import pathlib
import subprocess

import pytest

from support.client import calc
from support.config import write_config
from support.constants import INTERNAL_ERROR_BODY, NO_RECORD_BODY, floor_of, found_body
from support.polling import wait_until
from support.replication import PRIMARY_HOST, STANDBY_HOST, Replication, sessions, terminate
from support.server import BIN, Server

ADDRS = {
    "primary,standby": f"{PRIMARY_HOST},{STANDBY_HOST}",
    "standby,primary": f"{STANDBY_HOST},{PRIMARY_HOST}",
    "standby": STANDBY_HOST,
}
USER = ("1001", "张伟", "A座 12层")
PING = "-- ping"
_names = itertools.count(1)


def clean_env(**pg_vars):
    """The environment without any PG* variable, plus `pg_vars` (None leaves one out)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update({k: v for k, v in pg_vars.items() if v is not None})
    return env


def is_lookup(statement):
    return statement.startswith("SELECT") and "user_infos" in statement


@pytest.fixture(scope="module")
def repl():
    r = Replication().start()
    try:
        config = pathlib.Path(r.base_dir) / "updatedb.json"
        write_config(config, r.primary)
        subprocess.run([BIN, "updatedb", "-config", str(config)], check=True,
                       capture_output=True, env=clean_env())
        r.primary.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                      dbname=r.primary.dbname)
        r.wait_replayed()
        yield r
    finally:
        r.remove()


@pytest.fixture
def servers(repl):
    """Both servers running and streaming before and after the test."""
    repl.ensure_running()
    yield repl
    repl.ensure_running()


@pytest.fixture
def start_instance(servers, tmp_path):
    """start_instance(addrs, role) -> (Server, application name); stopped after the test."""
    started = []

    def start(addrs, role="prefer-standby"):
        n = next(_names)
        workdir = tmp_path / f"instance{n}"
        workdir.mkdir()
        app = f"liftpass-repl-{os.getpid()}-{n}"
        config = workdir / "config.json"
        write_config(config, servers.primary, db_addr=ADDRS[addrs])
        server = Server(workdir, config, env=clean_env(PGAPPNAME=app, PGTARGETSESSIONATTRS=role))
        started.append(server)
        return server.wait_listening(), app

    yield start
    for server in started:
        server.stop()


def where(repl, app):
    """{"primary": [...], "standby": [...]}: the last statement of each of the app's connections;
    a server that is down counts as having none."""
    return {name: sessions(cluster, app) if cluster.is_running() else []
            for name, cluster in (("primary", repl.primary), ("standby", repl.standby))}


def wait_where(repl, app, expected):
    """Waits until the app's connections are as `expected` (a closed one may linger briefly)."""
    try:
        wait_until(lambda: where(repl, app) == expected, timeout=10)
    except AssertionError:
        found = where(repl, app)
        assert found == expected, f"connections of {app}: {found}, expected {expected}"


def answered_by(repl, app, server_name):
    """The app has exactly one connection, on `server_name`, and it ran the lookup last."""
    other = "standby" if server_name == "primary" else "primary"
    found = where(repl, app)
    assert found[other] == [], found
    assert len(found[server_name]) == 1 and is_lookup(found[server_name][0]), found


FOUND = found_body(floor_of(USER[1], USER[2]))


# --- which server each role connects to ------------------------------------------------

@pytest.mark.parametrize("role, addrs, chosen", [
    ("prefer-standby", "primary,standby", "standby"),
    ("prefer-standby", "standby,primary", "standby"),
    (None, "primary,standby", "primary"),
    (None, "standby,primary", "standby"),
    ("read-write", "standby,primary", "primary"),
    ("primary", "standby,primary", "primary"),
    ("read-only", "primary,standby", "standby"),
    ("standby", "primary,standby", "standby"),
])
def test_role_and_order_pick_the_server(servers, start_instance, role, addrs, chosen):
    server, app = start_instance(addrs, role)
    other = "primary" if chosen == "standby" else "standby"
    wait_where(servers, app, {chosen: [PING], other: []})


# --- reads under prefer-standby --------------------------------------------------------

def test_lookups_run_on_the_standby_and_see_rows_once_replayed(servers, start_instance):
    server, app = start_instance("primary,standby")
    wait_where(servers, app, {"standby": [PING], "primary": []})
    servers.pause_replay()
    try:
        servers.primary.sql("INSERT INTO user_infos (id, name, user_data) VALUES "
                            "('2001', '王芳', 'B座')", dbname=servers.primary.dbname)
        # On the primary now, not yet on the standby: the lookup must miss it.
        assert calc(server.client, "2001")[0:3:2] == (200, NO_RECORD_BODY)
        answered_by(servers, app, "standby")
    finally:
        servers.resume_replay()
    servers.wait_replayed()
    assert calc(server.client, "2001")[0:3:2] == (200, found_body(floor_of("王芳", "B座")))
    answered_by(servers, app, "standby")
    assert "找到 2001 的记录" in server.stdout()
    servers.primary.sql("DELETE FROM user_infos WHERE id = '2001'", dbname=servers.primary.dbname)


@pytest.mark.parametrize("addrs", ["primary,standby", "standby,primary"])
def test_standby_stopped_then_back(servers, start_instance, addrs):
    server, app = start_instance(addrs)
    assert calc(server.client, USER[0])[0:3:2] == (200, FOUND)
    answered_by(servers, app, "standby")

    servers.standby.stop()
    assert calc(server.client, USER[0])[0:3:2] == (200, FOUND)
    answered_by(servers, app, "primary")

    servers.standby.start()
    servers.wait_streaming()
    # The pooled connection to the primary still passes its test, so it keeps serving...
    assert calc(server.client, USER[0])[0:3:2] == (200, FOUND)
    answered_by(servers, app, "primary")
    # ...and the next connection the instance opens goes to the standby again.
    assert terminate(servers.primary, app) == 1
    assert calc(server.client, USER[0])[0:3:2] == (200, FOUND)
    answered_by(servers, app, "standby")
    assert server.proc.poll() is None


@pytest.mark.parametrize("addrs", ["primary,standby", "standby,primary"])
def test_primary_stopped_reads_go_on_from_the_standby(servers, start_instance, addrs):
    running, running_app = start_instance(addrs)
    servers.primary.stop()
    # An instance started while the primary is down comes up on the standby alone.
    late, late_app = start_instance(addrs)
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        replies = list(pool.map(lambda server: calc(server.client, USER[0]), [running, late]))
    assert [reply[0:3:2] for reply in replies] == [(200, FOUND)] * 2
    answered_by(servers, running_app, "standby")
    answered_by(servers, late_app, "standby")


def test_both_stopped_the_query_fails_and_the_next_is_served_when_one_returns(
        servers, start_instance):
    server, app = start_instance("primary,standby")
    servers.standby.stop()
    servers.primary.stop()
    assert calc(server.client, USER[0])[0:3:2] == (500, INTERNAL_ERROR_BODY)
    both = ADDRS["primary,standby"]
    assert (f"查询 {USER[0]} 的记录失败: failed to connect to `host={both} "
            f"user=liftpass database=liftpass`: dial error") in server.stdout()
    servers.standby.start()
    assert calc(server.client, USER[0])[0:3:2] == (200, FOUND)
    answered_by(servers, app, "standby")
    assert server.proc.poll() is None


# --- updatedb under read-write ---------------------------------------------------------

def has_table(cluster, dbname):
    return cluster.sql("SELECT to_regclass('user_infos') IS NOT NULL", dbname=dbname)[0][0]


@pytest.mark.parametrize("role, addrs, failure", [
    ("read-write", "primary,standby", None),
    ("read-write", "standby,primary", None),
    # Without the role the first host listed takes the migration, and a standby refuses it.
    pytest.param(None, "standby,primary", "ERROR: cannot execute CREATE TABLE in a read-only "
                 "transaction (SQLSTATE 25006)", id="any-standby,primary"),
    # No read-write server listed: the last (only) attempt's failure.
    pytest.param("read-write", "standby", "failed to connect to `host=127.0.0.2 "
                 "user=liftpass database=", id="read-write-standby"),
])
def test_updatedb_changes_the_primary(servers, tmp_path, role, addrs, failure):
    dbname = servers.primary.create_database()
    servers.wait_replayed()
    config = tmp_path / "config.json"
    write_config(config, servers.primary, db_addr=ADDRS[addrs], db_name=dbname)
    proc = subprocess.run([BIN, "updatedb", "-config", str(config)], capture_output=True,
                          text=True, timeout=60, env=clean_env(PGTARGETSESSIONATTRS=role))
    last = proc.stderr.splitlines()[-1]
    if failure is None:
        assert (proc.returncode, last.endswith(" 更新数据库成功")) == (0, True), proc.stderr
    else:
        assert (proc.returncode, "更新数据库失败: " + failure in last) == (1, True), proc.stderr
    assert servers.primary.password not in proc.stderr
    assert has_table(servers.primary, dbname) == (failure is None)
    servers.wait_replayed()
    assert has_table(servers.standby, dbname) == (failure is None)
    servers.primary.drop_database(dbname)
