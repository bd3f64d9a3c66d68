"""The floor rule does not depend on the OpenSSL configuration of the environment: with
OPENSSL_CONF activating only the "base" provider (no digests in OpenSSL's default library
context) a found record still gets its true floor."""

import os

from support.config import write_config
from support.constants import floor_of
from support.server import Server, updatedb

# Only the "base" provider: encoders and decoders, no algorithms at all.
BASE_ONLY = """\
openssl_conf = openssl_init

[openssl_init]
providers = provider_sect

[provider_sect]
base = base_sect

[base_sect]
activate = 1
"""


def test_floor_with_a_base_only_openssl_configuration(pg_cluster, fresh_db, tmp_path):
    # SCRAM needs OpenSSL's random generator, which the base-only configuration takes away
    # from libpq as well; the cluster's Unix socket trusts its users instead.
    config = tmp_path / "config.json"
    write_config(config, pg_cluster, db_addr=pg_cluster.socket_dir, db_password="",
                 db_name=fresh_db)
    updatedb(config)
    pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('u1', 'alice', 'ops')",
                   dbname=fresh_db)
    floor = floor_of("alice", "ops")
    assert floor != 0, "a floor that a zeroed digest would also give proves nothing"

    openssl_conf = tmp_path / "openssl-base-only.cnf"
    openssl_conf.write_text(BASE_ONLY)
    server = Server(tmp_path, config, env={**os.environ, "OPENSSL_CONF": str(openssl_conf)})
    try:
        server.wait_listening()
        status, _, body = server.client.request("GET", "/calc?request_id=u1")
        assert (status, body) == (
            200, ('{"success":true,"result":%d,"message":"查询成功"}' % floor).encode())
        line = f"找到 u1 的记录: {floor}\n"
        assert line in server.stdout()
        assert line in open(server.config["log_path"], encoding="utf-8").read()
    finally:
        server.stop()
