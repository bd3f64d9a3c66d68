"""TLS to PostgreSQL, opt-in through db_sslmode and the certificate paths: against a server
with `ssl = on`, a certificate from a throwaway CA made here with openssl, and a pg_hba.conf
that takes TCP connections only over TLS. Without the keys the program asks for no TLS, so
that server refuses it; an unknown mode is refused before anything is sent."""

import os
import pathlib
import pwd
import subprocess
import tempfile

import pytest

from support.client import calc
from support.cluster import Cluster
from support.config import write_config
from support.constants import floor_of, found_body
from support.server import BIN

USER = ("1001", "张伟", "A座 12层")
APP = f"liftpass-tls-{os.getpid()}"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(directory, name):
    """A self-signed CA: directory/name.crt and name.key."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
            "-subj", f"/CN=liftpass test {name}", cwd=directory)
    return directory / f"{name}.crt"


def make_server_cert(directory, ca):
    """server.crt and server.key, signed by `ca`, for 127.0.0.1 and localhost."""
    (directory / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=directory)
    openssl("x509", "-req", "-in", "server.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "san.ext",
            cwd=directory)


@pytest.fixture(scope="module")
def tls_cluster():
    """A server on 127.0.0.1 that takes TCP only over TLS; .ca and .other_ca are CA files."""
    cluster = Cluster()
    certs = pathlib.Path(tempfile.mkdtemp(prefix="liftpass-certs-"))
    try:
        cluster.start()
        ca = make_ca(certs, "ca")
        other_ca = make_ca(certs, "other-ca")
        make_server_cert(certs, "ca")
        data = pathlib.Path(cluster.data_dir)
        for name in ("server.crt", "server.key"):
            (data / name).write_bytes((certs / name).read_bytes())
            os.chmod(data / name, 0o600)
            if os.geteuid() == 0:
                os.chown(data / name, *_postgres_ids())
        # Local admin work keeps the socket; TCP only with TLS.
        (data / "pg_hba.conf").write_text(
            "local all all trust\n"
            "hostssl all all 127.0.0.1/32 scram-sha-256\n")
        with open(data / "postgresql.auto.conf", "a") as f:
            f.write("ssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n")
        cluster.restart()
        cluster.ca, cluster.other_ca = str(ca), str(other_ca)
        yield cluster
    finally:
        cluster.remove()
        subprocess.run(["rm", "-rf", str(certs)], check=False)


def _postgres_ids():
    entry = pwd.getpwnam("postgres")
    return entry.pw_uid, entry.pw_gid


def clean_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["PGAPPNAME"] = APP
    return env


def run(command, config, timeout=60):
    r = subprocess.run([BIN, command, "-config", str(config)], capture_output=True,
                       env=clean_env(), timeout=timeout)
    return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


@pytest.fixture
def tls_db(tls_cluster):
    """A fresh empty database on the TLS server."""
    name = tls_cluster.create_database()
    yield name
    tls_cluster.drop_database(name)


def test_verify_full_with_the_right_ca_serves_and_updates_encrypted(tls_cluster, tls_db, tmp_path,
                                                                   start_server):
    config = write_config(tmp_path / "config.json", tls_cluster, db_name=tls_db,
                          db_sslmode="verify-full", db_sslrootcert=tls_cluster.ca)
    status, output = run("updatedb", config)
    assert (status, output.rstrip().endswith(" 更新数据库成功")) == (0, True), output
    tls_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                    dbname=tls_db)
    server = start_server(config, env=clean_env())
    status, _, body = calc(server.client, USER[0])
    assert (status, body) == (200, found_body(floor_of(USER[1], USER[2])))
    # Every session of the instance is encrypted.
    rows = tls_cluster.sql("SELECT s.ssl FROM pg_stat_activity a JOIN pg_stat_ssl s USING (pid) "
                           "WHERE a.application_name = %s AND a.datname = %s", (APP, tls_db))
    assert rows and all(ssl for (ssl,) in rows), rows


def test_require_without_a_ca_serves(tls_cluster, tls_db, tmp_path, start_server):
    config = write_config(tmp_path / "config.json", tls_cluster, db_name=tls_db,
                          db_sslmode="require")
    assert run("updatedb", config)[0] == 0
    tls_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                    dbname=tls_db)
    server = start_server(config, env=clean_env())
    status, _, body = calc(server.client, USER[0])
    assert (status, body) == (200, found_body(floor_of(USER[1], USER[2])))


@pytest.mark.parametrize("command", ["start", "updatedb"])
@pytest.mark.parametrize("fields, expected", [
    # Another CA: the server's certificate does not check out.
    ({"db_sslmode": "verify-full", "db_sslrootcert": "OTHER"},
     "`: tls error (SSL error: certificate verify failed)"),
    # No TLS keys: the program asks for none, and this server takes none.
    ({}, "`: server error (FATAL: no pg_hba.conf entry for host \"127.0.0.1\", user "),
    ({"db_sslmode": "disable"}, "`: server error (FATAL: no pg_hba.conf entry for host "),
])
def test_refused_connections_end_the_command(tls_cluster, tmp_path, command, fields, expected):
    fields = {k: (tls_cluster.other_ca if v == "OTHER" else v) for k, v in fields.items()}
    config = write_config(tmp_path / "config.json", tls_cluster, **fields)
    status, output = run(command, config)
    assert status == 1, output
    failure = "连接数据库失败: " if command == "start" else "更新数据库失败: "
    assert failure + f"failed to connect to `host=127.0.0.1 user={tls_cluster.user} " \
                     f"database={tls_cluster.dbname}" + expected in output, output
    assert tls_cluster.password not in output


@pytest.mark.parametrize("command", ["start", "updatedb"])
def test_unknown_mode_fails_before_connecting(tls_cluster, tmp_path, command):
    config = write_config(tmp_path / "config.json", tls_cluster, db_sslmode="verify_full")
    status, output = run(command, config)
    assert status == 1, output
    assert "sslmode='verify_full'" in output and \
        'invalid sslmode value: "verify_full"' in output, output
    assert "password=xxxxx" in output and tls_cluster.password not in output
