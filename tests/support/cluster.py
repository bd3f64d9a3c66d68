"""A throwaway PostgreSQL 15 cluster for tests.

The cluster lives in a temporary directory: data, the Unix socket and the server
log. It listens on a free port of 127.0.0.1 with scram-sha-256 password
authentication; the local socket trusts everyone, which the helpers here use for
their own admin work as the superuser "postgres". As root the server runs as the
account "postgres" (PostgreSQL refuses to run as root).

Library use:

    cluster = Cluster()
    cluster.start()
    cluster.sql("SELECT 1")                     # superuser, over the socket
    db = cluster.create_database()              # a fresh database owned by cluster.user
    cluster.stop(); cluster.remove()

Command line (used by CTest to share one cluster between the C++ tests), with the
folder tests/ on PYTHONPATH:

    python3 -m support.cluster start DIR   # creates and starts a cluster in DIR, writes DIR/env
    python3 -m support.cluster restart DIR # restarts the server of DIR (connections break)
    python3 -m support.cluster stop DIR    # stops it and removes DIR

DIR/env holds lines KEY=VALUE: LIFTPASS_PG_HOST, LIFTPASS_PG_PORT, LIFTPASS_PG_USER,
LIFTPASS_PG_PASSWORD, LIFTPASS_PG_DB, LIFTPASS_PG_SOCKET, LIFTPASS_PG_DIR.
"""

import itertools
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

import psycopg2
import psycopg2.extensions

from support.net import free_port

PG_BIN = "/usr/lib/postgresql/15/bin"
SUPERUSER = "postgres"


def as_postgres():
    """Command prefix that runs a server binary as the postgres account when we are root."""
    return ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []


def quote_ident(name):
    return '"' + name.replace('"', '""') + '"'


def quote_literal(text):
    return "'" + text.replace("'", "''") + "'"


class Cluster:
    """One PostgreSQL server in its own directory.

    Attributes after start(): host ("127.0.0.1"), port, socket_dir, user and password
    of the normal role, dbname of that role's database.
    """

    def __init__(self, base_dir=None, user="liftpass", dbname="liftpass"):
        self.base_dir = base_dir or tempfile.mkdtemp(prefix="liftpass-pg-")
        self.data_dir = os.path.join(self.base_dir, "data")
        self.socket_dir = os.path.join(self.base_dir, "socket")
        self.log_file = os.path.join(self.base_dir, "server.log")
        self.host = "127.0.0.1"
        self.port = None
        self.user = user
        self.password = "pw-" + secrets.token_hex(8)
        self.dbname = dbname
        self._counter = itertools.count(1)

    # --- lifecycle -------------------------------------------------------------

    def start(self):
        """Creates the cluster (first time only) and starts the server; creates the
        normal role and its database on the first start."""
        first = not os.path.exists(os.path.join(self.data_dir, "PG_VERSION"))
        if first:
            os.makedirs(self.data_dir, exist_ok=True)
            os.makedirs(self.socket_dir, exist_ok=True)
            if os.geteuid() == 0:
                os.chmod(self.base_dir, 0o755)
                shutil.chown(self.base_dir, "postgres")
                for d in (self.data_dir, self.socket_dir):
                    shutil.chown(d, "postgres", "postgres")
            subprocess.run(
                as_postgres()
                + [f"{PG_BIN}/initdb", "-D", self.data_dir, "-U", SUPERUSER, "-E", "UTF8",
                   "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256"],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if self.port is None:
            self.port = free_port()
        self._pg_ctl("start", "-w", "-l", self.log_file, "-o",
                     f"-c listen_addresses={self.host} -c unix_socket_directories={self.socket_dir}"
                     f" -p {self.port} -c fsync=off")
        if first:
            self.sql(f"CREATE ROLE {quote_ident(self.user)} LOGIN PASSWORD "
                     f"{quote_literal(self.password)}")
            self.sql(f"CREATE DATABASE {quote_ident(self.dbname)} OWNER {quote_ident(self.user)}")
        return self

    def stop(self):
        """Stops the server (fast shutdown); the data stays."""
        if self.is_running():
            self._pg_ctl("stop", "-w", "-m", "fast")

    def restart(self):
        """Stops and starts the server on the same port; open connections break."""
        self._pg_ctl("restart", "-w", "-m", "fast", "-l", self.log_file)

    def is_running(self):
        return subprocess.run(as_postgres() + [f"{PG_BIN}/pg_ctl", "-D", self.data_dir, "status"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def remove(self):
        """Stops the server and deletes the whole directory."""
        self.stop()
        shutil.rmtree(self.base_dir, ignore_errors=True)

    def kill(self):
        """Stops a server left over in this directory, if any, without waiting for clients."""
        if os.path.exists(self.data_dir):
            subprocess.run(as_postgres() + [f"{PG_BIN}/pg_ctl", "-D", self.data_dir, "stop",
                                              "-m", "immediate"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _pg_ctl(self, *args):
        subprocess.run(as_postgres() + [f"{PG_BIN}/pg_ctl", "-D", self.data_dir, *args],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    # --- admin work (superuser over the socket) -----------------------------------

    def connect(self, dbname="postgres", user=SUPERUSER):
        """A psycopg2 connection in autocommit mode over the Unix socket (trusted)."""
        conn = psycopg2.connect(host=self.socket_dir, port=self.port, user=user, dbname=dbname)
        conn.set_isolation_level(psycopg2.extensions.ISOLATION_LEVEL_AUTOCOMMIT)
        return conn

    def sql(self, query, params=None, dbname="postgres", user=SUPERUSER):
        """Runs one statement; returns its rows (a list of tuples), or [] without rows."""
        conn = self.connect(dbname, user)
        try:
            with conn.cursor() as cur:
                cur.execute(query, params)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()

    def create_role(self, name, password=None, login=True):
        """Creates a role; with a password it can log in over TCP."""
        parts = [f"CREATE ROLE {quote_ident(name)}", "LOGIN" if login else "NOLOGIN"]
        if password is not None:
            parts.append(f"PASSWORD {quote_literal(password)}")
        self.sql(" ".join(parts))

    def create_database(self, name=None, owner=None):
        """Creates an empty database owned by `owner` (default: the normal role); returns its name."""
        name = name or f"db_{os.getpid()}_{next(self._counter)}"
        self.sql(f"CREATE DATABASE {quote_ident(name)} OWNER {quote_ident(owner or self.user)}")
        return name

    def drop_database(self, name):
        self.sql(f"DROP DATABASE IF EXISTS {quote_ident(name)} WITH (FORCE)")

    def revoke_connect(self, dbname, role):
        """Takes the CONNECT right on `dbname` from PUBLIC and from `role`."""
        self.sql(f"REVOKE CONNECT ON DATABASE {quote_ident(dbname)} FROM PUBLIC, {quote_ident(role)}")

    def env(self):
        """The connection settings as LIFTPASS_PG_* variables."""
        return {
            "LIFTPASS_PG_HOST": self.host,
            "LIFTPASS_PG_PORT": str(self.port),
            "LIFTPASS_PG_USER": self.user,
            "LIFTPASS_PG_PASSWORD": self.password,
            "LIFTPASS_PG_DB": self.dbname,
            "LIFTPASS_PG_SOCKET": self.socket_dir,
            "LIFTPASS_PG_DIR": self.base_dir,
        }


def _main(argv):
    if len(argv) != 3 or argv[1] not in ("start", "restart", "stop"):
        print("usage: python3 -m support.cluster start|restart|stop DIR", file=sys.stderr)
        return 2
    base = os.path.abspath(argv[2])
    if argv[1] == "start":
        if os.path.exists(base):
            Cluster(base).kill()
            shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        cluster = Cluster(base).start()
        with open(os.path.join(base, "env"), "w") as f:
            for k, v in cluster.env().items():
                f.write(f"{k}={v}\n")
        return 0
    cluster = Cluster(base)
    if argv[1] == "restart":
        cluster.restart()
        return 0
    if os.path.exists(cluster.data_dir):
        cluster.remove()
    else:
        shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
