"""A throwaway PgBouncer in front of a support.cluster.Cluster, for tests.

Debian's pgbouncer binary, started in the foreground with an ini file of its own in a
temporary directory, listening on a free port of 127.0.0.1 (no Unix socket), so it never
depends on or disturbs a system instance. Clients log in with the cluster's normal role
and password (scram-sha-256, the password kept in the auth file), and PgBouncer logs in to
the server with the same. Everything else keeps PgBouncer's defaults, among them an empty
`ignore_startup_parameters`. As root it runs as the account "postgres", as PgBouncer
refuses to run as root.

    bouncer = PgBouncer(cluster, pool_mode="transaction", pool_size=1).start()
    bouncer.port                 # where clients connect, host 127.0.0.1
    bouncer.kill(); bouncer.start()  # ended by its pid file, as an operator would; same port
    bouncer.stop()
"""

import os
import shutil
import signal
import subprocess
import tempfile

from support.cluster import as_postgres
from support.net import free_port, wait_listening

PGBOUNCER = "/usr/sbin/pgbouncer"


class PgBouncer:
    def __init__(self, cluster, pool_mode="session", pool_size=2):
        self.cluster = cluster
        self.pool_mode = pool_mode
        self.pool_size = pool_size
        self.host = "127.0.0.1"
        self.port = None
        self.base_dir = tempfile.mkdtemp(prefix="liftpass-pgbouncer-")
        self.ini = os.path.join(self.base_dir, "pgbouncer.ini")
        self.log_file = os.path.join(self.base_dir, "pgbouncer.log")
        self.pid_file = os.path.join(self.base_dir, "pgbouncer.pid")
        self.proc = None

    def start(self):
        """Starts PgBouncer; a second start (after kill) listens on the same port."""
        if self.port is None:
            self.port = free_port()
        auth_file = os.path.join(self.base_dir, "userlist.txt")
        with open(auth_file, "w") as f:
            f.write(f'"{self.cluster.user}" "{self.cluster.password}"\n')
        with open(self.ini, "w") as f:
            f.write(
                "[databases]\n"
                f"* = host={self.cluster.host} port={self.cluster.port}\n"
                "[pgbouncer]\n"
                f"listen_addr = {self.host}\n"
                f"listen_port = {self.port}\n"
                "unix_socket_dir =\n"
                "auth_type = scram-sha-256\n"
                f"auth_file = {auth_file}\n"
                f"pool_mode = {self.pool_mode}\n"
                f"default_pool_size = {self.pool_size}\n"
                f"logfile = {self.log_file}\n"
                f"pidfile = {self.pid_file}\n")
        if os.geteuid() == 0:
            os.chmod(self.base_dir, 0o755)
            for path in (self.base_dir, auth_file, self.ini):
                shutil.chown(path, "postgres", "postgres")
        self.proc = subprocess.Popen(as_postgres() + [PGBOUNCER, self.ini],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_listening(self.proc, self.host, self.port, 30, "pgbouncer", self.log)
        return self

    def log(self):
        try:
            with open(self.log_file, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def kill(self):
        """Ends PgBouncer at once (SIGTERM to the pid in its pid file: immediate shutdown,
        every client connection closed) and waits until it has gone."""
        with open(self.pid_file) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
        self.proc.wait(10)

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.base_dir, ignore_errors=True)
