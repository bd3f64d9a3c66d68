"""Shared fixtures for the end-to-end tests.

- pg_cluster: one throwaway PostgreSQL server for the whole pytest session
  (a pg_cluster.Cluster: host, port, user, password, dbname, sql(), ...).
- fresh_db: the name of a new empty database owned by the cluster's normal role,
  dropped after the test.
- make_config: make_config(dbname=None, **overrides) writes tmp_path/config.json
  for the binary, pointing at the cluster's normal role, and returns its path.
"""

import json

import pytest

from pg_cluster import Cluster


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
    def write(dbname=None, **overrides):
        config = {
            "db_addr": pg_cluster.host,
            "db_port": pg_cluster.port,
            "db_username": pg_cluster.user,
            "db_password": pg_cluster.password,
            "db_name": dbname or pg_cluster.dbname,
            "listen_addr": "127.0.0.1:0",
            "log_path": str(tmp_path / "liftpass.log"),
        }
        for key, value in overrides.items():
            if value is None:
                config.pop(key, None)
            else:
                config[key] = value
        path = tmp_path / "config.json"
        path.write_text(json.dumps(config, ensure_ascii=False))
        return path

    return write
