"""A throwaway PostgreSQL primary with one streaming hot standby, for tests.

The primary listens on 127.0.0.1, the standby on 127.0.0.2, both on the same port, so one
`db_port` reaches either and `db_addr` "127.0.0.1,127.0.0.2" lists both. The standby is a
base backup of the primary (`pg_basebackup -R`) that streams over the primary's Unix socket
through a replication slot, so it catches up after it was stopped. The normal role, its
password and database are the primary's, replicated. Each server is a pg_cluster.Cluster,
so the admin helpers (sql, connect, create_database, stop, start) work on either.

    repl = Replication().start()
    repl.primary.sql("...")          # writes go to the primary
    repl.wait_replayed()             # until the standby has applied everything written so far
    repl.standby.stop(); repl.standby.start(); repl.wait_streaming()
    repl.primary.stop(); repl.promote()  # failover: the standby becomes the primary
    repl.remove()
"""

import os
import shutil
import socket
import subprocess
import tempfile

from support.polling import wait_until
from support.cluster import PG_BIN, SUPERUSER, Cluster, as_postgres

PRIMARY_HOST = "127.0.0.1"
STANDBY_HOST = "127.0.0.2"
SLOT = "standby1"


def _port_free_on_both():
    """A TCP port that neither loopback address has in use."""
    for _ in range(100):
        with socket.socket() as a, socket.socket() as b:
            a.bind((PRIMARY_HOST, 0))
            port = a.getsockname()[1]
            try:
                b.bind((STANDBY_HOST, port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no port free on both {PRIMARY_HOST} and {STANDBY_HOST}")


class Replication:
    """A primary on 127.0.0.1 and its hot standby on 127.0.0.2, same port."""

    def __init__(self):
        self.base_dir = tempfile.mkdtemp(prefix="liftpass-repl-")
        self.primary = Cluster(os.path.join(self.base_dir, "primary"))
        self.standby = Cluster(os.path.join(self.base_dir, "standby"))
        self.standby.host = STANDBY_HOST

    @property
    def port(self):
        return self.primary.port

    def start(self):
        if os.geteuid() == 0:
            os.chmod(self.base_dir, 0o755)  # the postgres account must reach both servers
        self.primary.port = _port_free_on_both()
        self.primary.start()
        self._clone_standby()
        self.standby.start()
        self.wait_streaming()
        return self

    def _clone_standby(self):
        standby = self.standby
        for d in (standby.base_dir, standby.socket_dir):
            os.makedirs(d)
            if os.geteuid() == 0:
                shutil.chown(d, "postgres", "postgres")
        # -R writes primary_conninfo and standby.signal; -C -S keeps the WAL the standby
        # has not received yet, so it can be stopped and started again.
        subprocess.run(as_postgres() + [
            f"{PG_BIN}/pg_basebackup", "-D", standby.data_dir, "-h", self.primary.socket_dir,
            "-p", str(self.port), "-U", SUPERUSER, "-R", "-C", "-S", SLOT,
            "-X", "stream", "--checkpoint=fast"],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # After the primary restarts, reconnect within a fraction of a second, not 5 s.
        with open(os.path.join(standby.data_dir, "postgresql.auto.conf"), "a") as f:
            f.write("wal_retrieve_retry_interval = '200ms'\n")
        standby.port = self.port
        for attr in ("user", "password", "dbname"):
            setattr(standby, attr, getattr(self.primary, attr))

    def wait_streaming(self, timeout=30):
        """Waits until the standby streams from the primary (both must be running)."""
        wait_until(lambda: self.primary.sql(
            "SELECT 1 FROM pg_stat_replication WHERE state = 'streaming'"),
            "the standby to stream", timeout)

    def wait_replayed(self, timeout=30):
        """Waits until the standby has applied everything the primary has written so far."""
        lsn = self.primary.sql("SELECT pg_current_wal_lsn()")[0][0]
        wait_until(lambda: self.standby.sql(
            "SELECT pg_last_wal_replay_lsn() >= %s::pg_lsn", (lsn,))[0][0],
            f"the standby to replay up to {lsn}", timeout)

    def pause_replay(self):
        """The standby keeps receiving WAL but applies none of it until resume_replay()."""
        self.standby.sql("SELECT pg_wal_replay_pause()")
        wait_until(lambda: self.standby.sql("SELECT pg_get_wal_replay_pause_state()")[0][0]
                   == "paused", what="replay to pause")

    def resume_replay(self):
        self.standby.sql("SELECT pg_wal_replay_resume()")

    def ensure_running(self):
        """Starts whichever server is stopped and waits until the standby streams again."""
        for server in (self.primary, self.standby):
            if not server.is_running():
                server.start()
        self.resume_replay()
        self.wait_streaming()

    def promote(self):
        """Makes the standby a primary of its own (`pg_ctl promote`) and waits until it takes
        writes. The pair no longer replicates afterwards."""
        subprocess.run(as_postgres() + [f"{PG_BIN}/pg_ctl", "-D", self.standby.data_dir,
                                        "promote", "-w"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_until(lambda: not self.standby.sql("SELECT pg_is_in_recovery()")[0][0],
                   "the standby to leave recovery")

    def remove(self):
        self.standby.stop()
        self.primary.stop()
        shutil.rmtree(self.base_dir, ignore_errors=True)


def sessions(cluster, application_name):
    """The last statement of each connection with that application name on `cluster`."""
    return [row[0] for row in cluster.sql(
        "SELECT query FROM pg_stat_activity WHERE application_name = %s ORDER BY backend_start",
        (application_name,))]


def terminate(cluster, application_name):
    """Ends every connection with that application name on `cluster`; returns how many."""
    return len(cluster.sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = %s",
        (application_name,)))
