"""The pytest fixtures of the end-to-end tests (a plugin: `pytest_plugins = ["support.fixtures"]`).

- pg_cluster (session): one throwaway PostgreSQL server, a support.cluster.Cluster.
- fresh_db: the name of a new empty database owned by the cluster's normal role,
  dropped after the test.
- make_config: make_config(dbname=None, **fields) writes tmp_path/config.json for the
  cluster's normal role (see support.config.write_config) and returns its path.
- start_server: start_server(config_path, env=None) starts `liftpass start` in a new
  folder of tmp_path (server-1, server-2, ...), waits until it listens and returns the
  support.server.Server; it is stopped after the test.
- service_users (module): the rows (id, name, user_data) the module's service starts
  with; none unless the test module overrides this fixture.
- liftpass_server (module): a listening Server on a database of its own whose table
  `updatedb` created and which holds service_users (see `serving`, for modules that need
  a server configured otherwise).
- service_client (module): a support.client.Client for liftpass_server.
- start_admin_server: start_admin_server(**fields) starts a server with an admin listener on
  a fresh database holding service_users (filled by the first start), each in a folder of
  its own; the Server has `admin` (a Client of its admin listener) and `config_path`.

own_cluster(rows, workdir) is a PostgreSQL server of a test module's own, for tests that
stop it or share it among several instances.
"""

import contextlib

import pytest

from support.client import Client
from support.cluster import Cluster
# Marks each test file of the session as run, for the check that every documented reply was
# seen (support.openapi.cover); a hook of this plugin by its name.
from support.openapi import pytest_sessionfinish  # noqa: F401
from support.config import write_config
from support.net import free_port
from support.server import Server, updatedb


@pytest.fixture(scope="session")
def pg_cluster():
    cluster = Cluster().start()
    try:
        yield cluster
    finally:
        cluster.remove()


@pytest.fixture
def fresh_db(pg_cluster):
    name = pg_cluster.create_database()
    yield name
    pg_cluster.drop_database(name)


@pytest.fixture
def make_config(pg_cluster, tmp_path):
    def write(dbname=None, **fields):
        if dbname:
            fields.setdefault("db_name", dbname)
        return write_config(tmp_path / "config.json", pg_cluster, **fields)

    return write


@pytest.fixture
def start_server(tmp_path):
    servers = []

    def start(config_path, env=None):
        workdir = tmp_path / f"server-{len(servers) + 1}"
        workdir.mkdir()
        servers.append(Server(workdir, config_path, env=env))
        return servers[-1].wait_listening()

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(scope="module")
def service_users():
    return []


@contextlib.contextmanager
def serving(pg_cluster, rows, workdir, **fields):
    """A listening Server in `workdir` on a database of its own, whose table `updatedb`
    created and which holds `rows`; `fields` go into its configuration (see
    support.config.write_config). The database is dropped afterwards."""
    dbname = pg_cluster.create_database()
    config = write_config(workdir / "config.json", pg_cluster, db_name=dbname, **fields)
    updatedb(config)
    for row in rows:
        pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", row,
                       dbname=dbname)
    try:
        with Server(workdir, config) as server:
            yield server.wait_listening()
    finally:
        pg_cluster.drop_database(dbname)


@pytest.fixture(scope="module")
def liftpass_server(pg_cluster, service_users, tmp_path_factory):
    with serving(pg_cluster, service_users, tmp_path_factory.mktemp("server")) as server:
        yield server


@pytest.fixture(scope="module")
def service_client(liftpass_server):
    return liftpass_server.client


@contextlib.contextmanager
def own_cluster(rows, workdir):
    """A PostgreSQL server of its own whose default database has the table `updatedb`
    creates, holding `rows`; removed afterwards."""
    cluster = Cluster().start()
    try:
        config = workdir / "config.json"
        write_config(config, cluster)
        updatedb(config)
        with cluster.connect(dbname=cluster.dbname) as conn, conn.cursor() as cur:
            cur.executemany("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)",
                            rows)
        yield cluster
    finally:
        cluster.remove()


@pytest.fixture
def start_admin_server(pg_cluster, fresh_db, make_config, service_users, tmp_path):
    servers = []

    def start(**fields):
        config = make_config(fresh_db, admin_addr=f"127.0.0.1:{free_port()}", **fields)
        if not servers:
            updatedb(config)
            for row in service_users:
                pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)",
                               row, dbname=fresh_db)
        workdir = tmp_path / f"server-{len(servers) + 1}"
        workdir.mkdir()
        servers.append(Server(workdir, config))
        server = servers[-1].wait_listening()
        server.config_path = config
        server.admin = Client("127.0.0.1", int(server.config["admin_addr"].rpartition(":")[2]))
        return server

    yield start
    for server in servers:
        server.stop()
