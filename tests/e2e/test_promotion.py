"""Failover by promotion: the primary stops for good and its streaming standby is promoted
with `pg_ctl promote`. An instance that reads from the standby (prefer-standby) keeps
answering through the change, `updatedb` asking for a read-write server finds the new
primary, and a new instance starts against it.

The primary is 127.0.0.1, the standby 127.0.0.2, one port for both (tests/support/replication).
The pair is made for this module alone, since promotion ends its replication.
"""

import os
import subprocess

import pytest

from support.client import calc
from support.config import write_config
from support.constants import floor_of, found_body
from support.replication import PRIMARY_HOST, STANDBY_HOST, Replication, sessions
from support.server import BIN, Server

USER = ("1001", "张伟", "A座 12层")
FOUND = found_body(floor_of(USER[1], USER[2]))
BOTH = f"{PRIMARY_HOST},{STANDBY_HOST}"
APP = f"liftpass-promotion-{os.getpid()}"


def env_for(role, app=APP):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update(PGTARGETSESSIONATTRS=role, PGAPPNAME=app)
    return env


@pytest.fixture
def repl():
    r = Replication().start()
    try:
        yield r
    finally:
        r.remove()


def test_instance_survives_promotion_and_updatedb_finds_the_new_primary(repl, tmp_path):
    config = write_config(tmp_path / "config.json", repl.primary, db_addr=BOTH)
    subprocess.run([BIN, "updatedb", "-config", str(config)], check=True, capture_output=True,
                   env=env_for("read-write"))
    repl.primary.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                     dbname=repl.primary.dbname)
    repl.wait_replayed()

    (tmp_path / "reader").mkdir()
    with Server(tmp_path / "reader", config, env=env_for("prefer-standby")) as reader:
        reader.wait_listening()
        assert calc(reader.client, USER[0])[0:3:2] == (200, FOUND)
        assert sessions(repl.standby, APP) and not sessions(repl.primary, APP)

        repl.primary.stop()
        repl.promote()
        # The reader's connection was to the standby: it goes on as the new primary.
        assert calc(reader.client, USER[0])[0:3:2] == (200, FOUND)

        # A migration asks for read-write: only the promoted server qualifies. Its index,
        # dropped here, is made again there.
        db = repl.standby.dbname
        repl.standby.sql("DROP INDEX idx_user_infos_id", dbname=db)
        r = subprocess.run([BIN, "updatedb", "-config", str(config)], capture_output=True,
                           env=env_for("read-write", APP + "-updatedb"))
        last = r.stderr.decode().splitlines()[-1]
        assert (r.returncode, last.endswith(" 更新数据库成功")) == (0, True), r.stderr.decode()
        assert repl.standby.sql("SELECT count(*) FROM pg_indexes WHERE indexname = "
                                "'idx_user_infos_id'", dbname=db) == [(1,)]
        assert calc(reader.client, USER[0])[0:3:2] == (200, FOUND)

    # A new instance starts against the new primary, whatever role it asks for.
    for role in ("prefer-standby", "read-write"):
        (tmp_path / role).mkdir()
        app = f"{APP}-{role}"
        with Server(tmp_path / role, config, env=env_for(role, app)) as fresh:
            fresh.wait_listening()
            assert calc(fresh.client, USER[0])[0:3:2] == (200, FOUND)
            assert sessions(repl.standby, app)
