"""A throwaway Patroni cluster for tests: one etcd, three Patroni members running PostgreSQL 15,
and HAProxy routing to the primary by Patroni's REST checks. Debian's packages, nothing else.

Meant to run inside a network namespace of its own (support.patroni_failover makes one), so
the fixed ports below clash with nothing: etcd on 127.0.0.1:2379, member N on 127.0.0.1N
(127.0.0.11 to 127.0.0.13) with PostgreSQL on port 5432 (one `db_port` for every host) and
its REST API on 8008, each with its own data and socket directory; HAProxy on 127.0.0.1:5000
(the primary, Patroni's /primary check) and 5001 (the replicas, /replica). As root, Patroni and
so PostgreSQL run as the account "postgres"; etcd and HAProxy as the caller.

    patroni = PatroniCluster(workdir, timings=TUNED).start()   # waits for a leader and two
    patroni.leader()                                           # streaming replicas
    patroni.sql(member, "SELECT 1")                            # superuser, over its socket
    patroni.kill(member)          # kill -9 of its Patroni and its postmaster together
    patroni.start_member(member)  # back, as a replica (pg_rewind when its history forked)
    patroni.stop()
"""

import json
import os
import shutil
import signal
import subprocess
import time
import urllib.error
import urllib.request

import psycopg2
import psycopg2.extensions

from support.cluster import PG_BIN, SUPERUSER

MEMBERS = ("m1", "m2", "m3")
PG_PORT = 5432
REST_PORT = 8008
HAPROXY_PRIMARY_PORT = 5000
HAPROXY_REPLICA_PORT = 5001
ETCD = "127.0.0.1:2379"
SCOPE = "liftpass"

# Patroni's own defaults, and the tuned timings the deployment guide recommends.
DEFAULT = {"ttl": 30, "loop_wait": 10, "retry_timeout": 10}
TUNED = {"ttl": 10, "loop_wait": 2, "retry_timeout": 3}

HAPROXY_CONF = """global
  maxconn 200
defaults
  mode tcp
  timeout connect 2s
  timeout client 30m
  timeout server 30m
  timeout check 2s
  retries 2
listen primary
  bind 127.0.0.1:{primary_port}
  option httpchk OPTIONS /primary
  http-check expect status 200
  default-server inter 1s fall 2 rise 1 on-marked-down shutdown-sessions
{primary_servers}
listen replicas
  bind 127.0.0.1:{replica_port}
  balance roundrobin
  option httpchk OPTIONS /replica
  http-check expect status 200
  default-server inter 1s fall 2 rise 1 on-marked-down shutdown-sessions
{replica_servers}
"""


def member_host(member):
    """m1 -> 127.0.0.11."""
    return f"127.0.0.1{member[1:]}"


def _as_postgres():
    return {"user": "postgres", "group": "postgres", "extra_groups": []} \
        if os.geteuid() == 0 else {}


class PatroniCluster:
    def __init__(self, workdir, timings=TUNED):
        self.workdir = os.fspath(workdir)
        self.timings = dict(timings)
        self.superuser_password = "su-" + os.urandom(6).hex()
        self.procs = {}  # name -> Popen: "etcd", "haproxy", and one per member
        self.hosts = [member_host(m) for m in MEMBERS]

    # --- paths -------------------------------------------------------------------

    def _dir(self, member, *parts):
        return os.path.join(self.workdir, member, *parts)

    def data_dir(self, member):
        return self._dir(member, "data")

    def socket_dir(self, member):
        return self._dir(member, "socket")

    def log_path(self, name):
        return os.path.join(self.workdir, f"{name}.log")

    def log(self, name):
        try:
            with open(self.log_path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- lifecycle ---------------------------------------------------------------

    def start(self, timeout=180):
        os.makedirs(self.workdir, exist_ok=True)
        if os.geteuid() == 0:
            os.chmod(self.workdir, 0o755)
        self._start_etcd()
        self._write_haproxy()
        self._spawn("haproxy", ["haproxy", "-db", "-f", os.path.join(self.workdir,
                                                                      "haproxy.cfg")])
        for member in MEMBERS:
            for d in (self._dir(member), self.socket_dir(member)):
                os.makedirs(d, exist_ok=True)
                if os.geteuid() == 0:
                    shutil.chown(d, "postgres", "postgres")
            self._write_member_config(member)
        # The first to take the lock bootstraps the cluster; the others wait and clone it.
        for member in MEMBERS:
            self.start_member(member)
        self.wait(lambda: self.leader() is not None, "a leader", timeout)
        self.wait(lambda: len(self.streaming()) == len(MEMBERS) - 1, "two streaming replicas",
                  timeout)
        return self

    def _spawn(self, name, argv, **kwargs):
        with open(self.log_path(name), "ab") as out:
            self.procs[name] = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                                stderr=subprocess.STDOUT, **kwargs)

    def _start_etcd(self):
        data = os.path.join(self.workdir, "etcd")
        peer = "http://127.0.0.1:2380"
        self._spawn("etcd", [
            "etcd", "--name", "e1", "--data-dir", data,
            "--listen-client-urls", f"http://{ETCD}", "--advertise-client-urls", f"http://{ETCD}",
            "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
            "--initial-cluster", f"e1={peer}", "--initial-cluster-state", "new"])
        self.wait(lambda: self._http(f"http://{ETCD}/health") == 200, "etcd", 60)

    def _write_haproxy(self):
        def servers(check_port):
            return "\n".join(f"  server {m} {member_host(m)}:{PG_PORT} check port {check_port}"
                             for m in MEMBERS)
        with open(os.path.join(self.workdir, "haproxy.cfg"), "w") as f:
            f.write(HAPROXY_CONF.format(primary_port=HAPROXY_PRIMARY_PORT,
                                        replica_port=HAPROXY_REPLICA_PORT,
                                        primary_servers=servers(REST_PORT),
                                        replica_servers=servers(REST_PORT)))

    def _write_member_config(self, member):
        host = member_host(member)
        config = {
            "scope": SCOPE,
            "name": member,
            "log": {"level": "INFO"},
            "restapi": {"listen": f"{host}:{REST_PORT}", "connect_address": f"{host}:{REST_PORT}"},
            "etcd3": {"hosts": [ETCD]},
            "bootstrap": {
                "dcs": {
                    **self.timings,
                    "maximum_lag_on_failover": 1048576,
                    "postgresql": {"use_pg_rewind": True, "use_slots": True,
                                   "parameters": {"wal_log_hints": "on"}},
                },
                "initdb": [{"encoding": "UTF8"}, {"locale": "C"}],
            },
            "postgresql": {
                "listen": f"{host}:{PG_PORT}",
                "connect_address": f"{host}:{PG_PORT}",
                "data_dir": self.data_dir(member),
                "bin_dir": PG_BIN,
                "pgpass": self._dir(member, "pgpass"),
                "use_unix_socket": True,
                "authentication": {
                    "superuser": {"username": SUPERUSER, "password": self.superuser_password},
                    "replication": {"username": "replicator",
                                    "password": self.superuser_password},
                },
                "parameters": {"unix_socket_directories": self.socket_dir(member),
                               "fsync": "off", "password_encryption": "scram-sha-256"},
                "pg_hba": ["local all all trust",
                           "host replication replicator 127.0.0.0/8 scram-sha-256",
                           "host all all 127.0.0.0/8 scram-sha-256"],
            },
            "watchdog": {"mode": "off"},
        }
        path = self._dir(member, "patroni.yml")
        with open(path, "w") as f:
            json.dump(config, f)  # JSON is YAML
        if os.geteuid() == 0:
            shutil.chown(path, "postgres", "postgres")

    def start_member(self, member):
        """Starts the member's Patroni: it bootstraps, clones the leader, or rejoins."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self._dir(member),
               "LC_ALL": "C.UTF-8"}
        self._spawn(member, ["patroni", self._dir(member, "patroni.yml")], env=env,
                    **_as_postgres())

    def kill(self, member):
        """kill -9 of the member's Patroni and its postmaster, one right after the other."""
        postmaster = self.postmaster_pid(member)
        patroni = self.procs[member]
        os.kill(patroni.pid, signal.SIGKILL)
        os.kill(postmaster, signal.SIGKILL)
        patroni.wait(10)

    def postmaster_pid(self, member):
        with open(os.path.join(self.data_dir(member), "postmaster.pid")) as f:
            return int(f.readline())

    def stop(self):
        """Ends everything: Patroni members first (each stops its PostgreSQL), then the rest."""
        members = [m for m in MEMBERS if m in self.procs and self.procs[m].poll() is None]
        for m in members:
            self.procs[m].terminate()
        for m in members:
            try:
                self.procs[m].wait(30)
            except subprocess.TimeoutExpired:
                self.procs[m].kill()
        for m in MEMBERS:
            # A postmaster whose Patroni could not stop it, or was killed.
            subprocess.run(["runuser", "-u", "postgres", "--"] * (os.geteuid() == 0)
                           + [f"{PG_BIN}/pg_ctl", "-D", self.data_dir(m), "stop", "-m",
                              "immediate"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for name in ("haproxy", "etcd"):
            proc = self.procs.get(name)
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()

    # --- state ---------------------------------------------------------------------

    @staticmethod
    def _http(url, timeout=1.0, post=None):
        """The status of GET url, or of POST url with the JSON text `post`; 0 when nothing
        answers."""
        request = urllib.request.Request(url) if post is None else urllib.request.Request(
            url, data=post, method="POST", headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return 0

    def role_check(self, member, check):
        """Patroni's REST check ("primary", "replica") of the member: its HTTP status."""
        return self._http(f"http://{member_host(member)}:{REST_PORT}/{check}")

    def reinitialize(self, member):
        """Has the member's Patroni build its data again from the leader (pg_basebackup), as
        `patronictl reinit` does: the remedy for a replica that PostgreSQL cannot start.
        Patroni's HTTP status; 0 when nothing answers."""
        return self._http(f"http://{member_host(member)}:{REST_PORT}/reinitialize", timeout=10,
                          post=b'{"force": true}')

    def leader(self, candidates=MEMBERS):
        """The member whose /primary answers 200, or None."""
        for m in candidates:
            if self.role_check(m, "primary") == 200:
                return m
        return None

    def streaming(self):
        """The members the leader sends WAL to, by name. A pg_basebackup still cloning a
        member streams too, under its own name; it is not a replica yet."""
        leader = self.leader()
        if leader is None:
            return []
        try:
            rows = self.sql(leader, "SELECT application_name FROM pg_stat_replication "
                                    "WHERE state = 'streaming'")
        except psycopg2.Error:
            return []
        return [r[0] for r in rows if r[0] in MEMBERS]

    def connect(self, member, dbname="postgres"):
        conn = psycopg2.connect(host=self.socket_dir(member), port=PG_PORT, user=SUPERUSER,
                                dbname=dbname)
        conn.set_isolation_level(psycopg2.extensions.ISOLATION_LEVEL_AUTOCOMMIT)
        return conn

    def sql(self, member, query, params=None, dbname="postgres"):
        conn = self.connect(member, dbname)
        try:
            with conn.cursor() as cur:
                cur.execute(query, params)
                return cur.fetchall() if cur.description else []
        finally:
            conn.close()

    def wait_database_everywhere(self, dbname, timeout=60):
        """Until every member has the database: a replica that has not yet replayed its
        CREATE DATABASE refuses a connection to it for good (3D000), so a client that lists
        every member would stop there instead of going on to the primary."""
        def has(member):
            try:
                return bool(self.sql(member, "SELECT 1 FROM pg_database WHERE datname = %s",
                                     (dbname,)))
            except psycopg2.Error:
                return False
        for member in MEMBERS:
            self.wait(lambda m=member: has(m), f"the database {dbname} on {member}", timeout)

    def wait(self, check, what, timeout):
        deadline = time.monotonic() + timeout
        while True:
            value = check()
            if value:
                return value
            if time.monotonic() > deadline:
                logs = "\n".join(f"--- {n}\n{self.log(n)[-3000:]}" for n in self.procs)
                raise AssertionError(f"timed out waiting for {what}\n{logs}")
            time.sleep(0.1)
