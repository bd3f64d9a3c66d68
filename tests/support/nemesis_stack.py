"""The whole stack the nemesis runs against, inside a network namespace of its own: etcd,
three Patroni members and HAProxy (support.patroni), two liftpass instances with the packaged
configuration and nginx in front of both as the deployment guide configures it.

- Instance "A" reaches PostgreSQL through HAProxy (Patroni's /primary check); instance "B"
  directly, every member in `db_addr` with `db_target_session_attrs` read-write.
- Each instance's listening socket is held here, as systemd's socket unit holds it, and
  passed in as fd 3 (LISTEN_FDS=1, LISTEN_FDNAMES=main) to every process that serves it, so
  that a restart keeps the listen queue: connections made while one process drains and the
  next starts wait for the next.
- Each instance runs as a numeric account of its own (no login), so that a rule of the
  namespace's packet filter can cut one instance's path to the database and nothing else.
- Each instance has a hard limit of LIMIT_NOFILE descriptors, which a flood can fill.
- The program runs from a copy in a bin/ folder of the run, which an upgrade replaces the way
  dpkg does (the new file beside the old, then renamed over it).
- Every line an instance writes to standard output is stamped (time.monotonic()) as it
  arrives, so its access lines tell when each query was answered.
"""

import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import threading
import time

from support.balancer import Balancer
from support.constants import NO_RECORD_BODY, floor_of, found_body
from support.net import free_port
from support.patroni import HAPROXY_PRIMARY_PORT, MEMBERS, PG_PORT, TUNED, PatroniCluster, \
    member_host
from support.patroni_failover import ROLE, USERS, prepare_database

PACKAGED_CONFIG = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "config.json"
LIMIT_NOFILE = 1024
# The deployment guide's nginx waits 90 s for an instance's reply: the gate's limit (40 s),
# lookups tried again (30 s) and the last try (10 s), with room.
NGINX_READ_TIMEOUT = "90s"
UIDS = {"A": 60001, "B": 60002}
REQUEST_IDS = [u[0] for u in USERS] + ["9999"]


def expected_body(request_id):
    for rid, name, data in USERS:
        if rid == request_id:
            return found_body(floor_of(name, data))
    return NO_RECORD_BODY


# One access line without colours: tag, time stamp, status, latency, client, method, target.
ACCESS_LINE = re.compile(r"^\[\w+\] \S+ - \S+ \| (\d{3}) \|\s*(\S+) \|\s*\S+ \| (\S+)\s+\"(.*)\"$")
DURATION_PART = re.compile(r"(\d+(?:\.\d+)?)(h|ms|µs|ns|m|s)")
UNIT_SECONDS = {"h": 3600.0, "m": 60.0, "s": 1.0, "ms": 1e-3, "µs": 1e-6, "ns": 1e-9}


def parse_latency(text):
    """The access log's latency ("4.001234567s", "1m15s", "12.3µs") in seconds."""
    return sum(float(v) * UNIT_SECONDS[u] for v, u in DURATION_PART.findall(text))


class Incarnation:
    """One process serving an instance: its output files and the stamped access lines."""

    def __init__(self, number, proc, stdout_path, stderr_path, started):
        self.number = number
        self.proc = proc
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        self.started = started
        self.serving = None  # when its "开始监听" line came
        self.ended = None
        self.exit_status = None
        self.lines = []  # (stamp, text)
        self.access = []  # (stamp, status, latency, method, target)
        self._offset = 0
        self._partial = b""

    def poll_output(self, now):
        with open(self.stdout_path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        if not data:
            return
        self._offset += len(data)
        data = self._partial + data
        *complete, self._partial = data.split(b"\n")
        for raw in complete:
            text = raw.decode("utf-8", "replace")
            self.lines.append((now, text))
            m = ACCESS_LINE.match(text)
            if m:
                self.access.append((now, int(m.group(1)), parse_latency(m.group(2)), m.group(3),
                                    m.group(4)))
            elif self.serving is None and "开始监听" in text:
                self.serving = now

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")


class Instance:
    def __init__(self, name, work, binary, password):
        self.name = name
        self.work = work / f"instance-{name}"
        self.work.mkdir()
        self.binary = binary
        self.uid = UIDS[name]
        self.port = free_port()
        self.admin_port = free_port()
        self.held = socket.socket()
        self.held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.held.bind(("127.0.0.1", self.port))
        self.held.listen(4096)
        config = json.loads(PACKAGED_CONFIG.read_text())
        config.update(db_username=ROLE, db_password=password, db_name=ROLE,
                      listen_addr=f"127.0.0.1:{self.port}",
                      admin_addr=f"127.0.0.1:{self.admin_port}",
                      log_path=str(self.work / "liftpass.log"))
        if name == "A":
            config.update(db_addr="127.0.0.1", db_port=HAPROXY_PRIMARY_PORT,
                          db_target_session_attrs="")
            self.db_port = HAPROXY_PRIMARY_PORT
        else:
            config.update(db_addr=",".join(member_host(m) for m in MEMBERS), db_port=PG_PORT,
                          db_target_session_attrs="read-write")
            self.db_port = PG_PORT
        self.config = config
        self.config_path = self.work / "config.json"
        self.config_path.write_text(json.dumps(config, ensure_ascii=False, indent=4))
        os.chmod(self.config_path, 0o600)
        os.chown(self.config_path, self.uid, self.uid)
        os.chown(self.work, self.uid, self.uid)
        self.incarnations = []
        self.lock = threading.Lock()

    @property
    def current(self):
        return self.incarnations[-1]

    def start(self):
        """Starts a process on the held socket; returns once it serves."""
        number = len(self.incarnations) + 1
        out = self.work / f"stdout-{number}.txt"
        err = self.work / f"stderr-{number}.txt"
        held, uid = self.held.fileno(), self.uid

        def as_socket_unit():
            os.dup2(held, 3)
            os.set_inheritable(3, True)
            resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT_NOFILE, LIMIT_NOFILE))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "PGCONNECT_TIMEOUT": "10",
               "HOME": str(self.work)}
        with open(out, "wb") as o, open(err, "wb") as e:
            # LISTEN_PID must name the program itself: the shell sets it, then becomes it.
            proc = subprocess.Popen(
                ["sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1 LISTEN_FDNAMES=main exec "$0" "$@"',
                 str(self.binary), "start", "-config", str(self.config_path)],
                stdin=subprocess.DEVNULL, stdout=o, stderr=e, cwd=self.work, env=env,
                preexec_fn=as_socket_unit, close_fds=False)
        inc = Incarnation(number, proc, out, err, time.monotonic())
        with self.lock:
            self.incarnations.append(inc)
        deadline = time.monotonic() + 60
        while inc.serving is None:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"instance {self.name} did not start: {inc.stderr()[-2000:]}"
                                   f"{out.read_text(errors='replace')[-2000:]}")
            time.sleep(0.02)
        return inc

    def poll_output(self):
        now = time.monotonic()
        with self.lock:
            incs = list(self.incarnations)
        for inc in incs:
            if inc.ended is None or inc._offset < inc.stdout_path.stat().st_size:
                inc.poll_output(now)
            if inc.ended is None and inc.proc.poll() is not None:
                inc.poll_output(now)
                inc.ended = now
                inc.exit_status = inc.proc.returncode

    def terminate(self, timeout):
        """SIGTERM (the drain) and the wait for the end: the exit status, None when it did
        not end within `timeout` (then it is killed)."""
        inc = self.current
        inc.proc.send_signal(signal.SIGTERM)
        try:
            return inc.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            inc.proc.kill()
            inc.proc.wait()
            return None

    def usage(self):
        """(open descriptors, resident KiB) of the serving process."""
        pid = self.current.proc.pid
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        with open(f"/proc/{pid}/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        return fds, rss

    def kill(self):
        for inc in self.incarnations:
            if inc.proc.poll() is None:
                inc.proc.kill()
                inc.proc.wait()


class Stack:
    def __init__(self, work, liftpass):
        self.work = pathlib.Path(work)
        os.chmod(self.work, 0o755)
        self.source_binary = pathlib.Path(liftpass)
        self.bin_dir = self.work / "bin"
        self.bin_dir.mkdir()
        self.binary = self.bin_dir / "liftpass"
        shutil.copy2(self.source_binary, self.binary)
        self.patroni = PatroniCluster(self.work / "patroni", TUNED)
        self.instances = {}
        self.balancer = None
        self._tail_stop = threading.Event()
        self._tail = None

    def start(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.patroni.start()
        password = prepare_database(self.patroni, self.work, self.binary)
        for name in ("A", "B"):
            self.instances[name] = Instance(name, self.work, self.binary, password)
        self._tail = threading.Thread(target=self._follow, daemon=True)
        self._tail.start()
        for inst in self.instances.values():
            inst.start()
        self.balancer = Balancer(self.work / "nginx",
                                 [("127.0.0.1", i.port) for i in self.instances.values()],
                                 read_timeout=NGINX_READ_TIMEOUT).start()
        return self

    def _follow(self):
        while not self._tail_stop.is_set():
            for inst in self.instances.values():
                inst.poll_output()
            time.sleep(0.01)

    def swap_binary(self):
        """Replaces the program the way dpkg does: the new file written beside the old one,
        then renamed over it; processes running the old file keep it."""
        new = self.bin_dir / "liftpass.dpkg-new"
        shutil.copy2(self.source_binary, new)
        with open(new, "rb") as f:
            os.fsync(f.fileno())
        os.rename(new, self.binary)

    def cut(self, name, on):
        """Drops every packet the instance sends to its database port (its account's)."""
        inst = self.instances[name]
        subprocess.run(["iptables", "-I" if on else "-D", "OUTPUT", "-p", "tcp", "-m", "owner",
                        "--uid-owner", str(inst.uid), "--dport", str(inst.db_port), "-j",
                        "DROP"], check=True)

    def healthy(self):
        """A leader and two streaming replicas."""
        return self.patroni.leader() is not None and len(self.patroni.streaming()) == 2

    def member_pids(self, member):
        """The member's Patroni and every process under it (PostgreSQL and its children)."""
        root = self.patroni.procs[member].pid
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rpartition(")")[2].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
        pids, todo = [], [root]
        while todo:
            pid = todo.pop()
            pids.append(pid)
            todo.extend(children.get(pid, []))
        return pids

    def stop(self):
        self._tail_stop.set()
        if self._tail is not None:
            self._tail.join(5)
        for inst in self.instances.values():
            inst.poll_output()
            inst.kill()
        if self.balancer is not None:
            self.balancer.stop()
        self.patroni.stop()
