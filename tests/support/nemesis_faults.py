"""The nemesis's faults, each injected into the stack (support.nemesis_stack) and healed, and
each leaving a Window: when it began, when it was healed, whom it touched.

Kinds:
- kill_primary: kill -9 of the primary's Patroni and postmaster together; healed when a
  replica has taken over and the old primary, started again, streams from it.
- stop_member: SIGSTOP of one member's Patroni and every process under it for 5 to 15 s,
  then SIGCONT; healed when there is a leader again.
- cut_db: every packet one instance sends to its database port dropped for 5 to 15 s.
- restart: SIGTERM of one instance (its drain), then a new process on the held socket.
- swap_restart: the program replaced as dpkg replaces it, then both instances restarted
  at once, as an upgrade restarts every running instance.
- leave: three to five queries straight to one instance whose clients close, or
  half-close, a few milliseconds either side of the gate's next hold ends.
- flood: connections to one instance that send nothing, until its descriptors are all
  taken, held for 8 to 15 s; its admin listener must answer /live all the while.
"""

import dataclasses
import os
import signal
import socket
import threading
import time

from support.nemesis_clients import leave_at
from support.nemesis_stack import LIMIT_NOFILE
from support.patroni import MEMBERS

KINDS = ("kill_primary", "stop_member", "cut_db", "restart", "swap_restart", "leave", "flood")
DB_KINDS = ("kill_primary", "stop_member", "cut_db")
# The packaged shutdown_grace_seconds and db_timeout_seconds: a drain ends within both and
# a second.
DRAIN = 30 + 10 + 1
# The longest a database fault waits for the cluster to be whole again: a primary frozen
# past its leader key rejoins through pg_rewind, which a loaded machine can take minutes over.
HEALTHY_WAIT = 240
# A member still neither leading nor streaming this long after its start (or after the
# cluster was first found short of one) is not slow but failing to start: it is built again.
REBUILD_AFTER = 60


@dataclasses.dataclass
class Window:
    kind: str
    target: str
    instances: tuple  # the instances it touches
    start: float
    healed: float = None  # when it was healed (the cluster whole, the process serving)
    db: bool = False  # a fault between instances and the database
    notes: list = dataclasses.field(default_factory=list)


def live_status(address, timeout=5.0):
    """The status of GET /live, 0 when no reply came within `timeout`."""
    try:
        with socket.create_connection(address, timeout=timeout) as s:
            s.sendall(b"GET /live HTTP/1.1\r\nHost: admin\r\nConnection: close\r\n\r\n")
            head = s.recv(64)
        return int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else 0
    except (OSError, ValueError, IndexError):
        return 0


class Nemesis:
    def __init__(self, stack, history, rng, request_ids, log):
        self.stack = stack
        self.history = history
        self.rng = rng
        self.request_ids = request_ids
        self.log = log
        self.windows = []
        self.findings = []  # what a fault itself saw go wrong (an exit status, a start)
        self.rebuilds = []  # members built again from the leader, as an operator would
        self._heals = []  # threads still healing

    def address(self, name):
        return ("127.0.0.1", self.stack.instances[name].port)

    def inject(self, kind):
        getattr(self, kind)()

    def wait_heals(self, timeout=300):
        for t in self._heals:
            t.join(timeout)
        self._heals = [t for t in self._heals if t.is_alive()]

    def _window(self, kind, target, instances, db=False):
        w = Window(kind, target, tuple(instances), time.monotonic(), db=db)
        self.windows.append(w)
        self.log(f"fault {kind} on {target}")
        return w

    def _heal(self, w, note=None):
        w.healed = time.monotonic()
        if note:
            w.notes.append(note)
        self.log(f"healed {w.kind} on {w.target} after {w.healed - w.start:.1f} s"
                 + (f" ({note})" if note else ""))

    def _wait_whole(self):
        """Before a database fault: the previous one's heal done, a leader and two
        streaming replicas."""
        self.wait_heals()
        began = time.monotonic()
        deadline = began + HEALTHY_WAIT
        rebuilt = False
        while not self.stack.healthy():
            if not rebuilt and time.monotonic() > began + REBUILD_AFTER:
                rebuilt = True
                self._rebuild_stragglers()
            if time.monotonic() > deadline:
                self.findings.append("the Patroni cluster was not whole again within "
                                     f"{HEALTHY_WAIT} s")
                return
            time.sleep(0.5)

    def _rebuild_stragglers(self, members=MEMBERS):
        """Builds every member that neither leads nor streams again from the leader.

        PostgreSQL 15 can leave a replica out for good after failovers follow each other
        with no WAL between them: its startup PANICs with "unexpected previous timeline ID"
        at the new primary's end-of-recovery record, even after pg_rewind; or, after a
        frozen primary came back as primary, a replica that had already followed the short
        lived timeline of another is "behind recovery timeline" at every try. That is the
        database cluster's trouble, not the instances'; an operator's answer is
        `patronictl reinit`, and so is the run's, so that the faults after it still meet a
        whole cluster. Each rebuild is reported beside the faults; a member that does not
        come back even then is a finding."""
        patroni = self.stack.patroni
        leader = patroni.leader()
        if leader is None:
            return
        streaming = set(patroni.streaming())
        for m in members:
            if m == leader or m in streaming:
                continue
            status = patroni.reinitialize(m)
            self.rebuilds.append({"member": m, "from": leader, "status": status,
                                  "at": time.monotonic()})
            self.log(f"rebuild {m} from {leader}: Patroni answered {status}")

    def _wait(self, check, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if check():
                return True
            time.sleep(0.2)
        return False

    # --- the database ---------------------------------------------------------------

    def kill_primary(self):
        self._wait_whole()
        patroni = self.stack.patroni
        old = patroni.leader()
        if old is None:
            self.findings.append("kill_primary: no leader to kill")
            return
        w = self._window("kill_primary", old, ("A", "B"), db=True)
        patroni.kill(old)
        others = [m for m in MEMBERS if m != old]
        if not self._wait(lambda: patroni.leader(others) is not None, 120):
            self.findings.append(f"kill_primary: no new primary within 120 s of killing {old}")
        w.notes.append(f"new primary after {time.monotonic() - w.start:.1f} s")
        time.sleep(self.rng.uniform(2, 6))

        def rejoin():
            patroni.start_member(old)

            def streams():
                return patroni.role_check(old, "replica") == 200 and old in patroni.streaming()

            ok = self._wait(streams, REBUILD_AFTER)
            if not ok:
                self._rebuild_stragglers((old,))
                ok = self._wait(streams, 180 - REBUILD_AFTER)
            if not ok:
                self.findings.append(f"kill_primary: {old} did not rejoin within 180 s")
            self._heal(w, f"{old} streams again" if ok else f"{old} not back")

        t = threading.Thread(target=rejoin, daemon=True)
        t.start()
        self._heals.append(t)

    def stop_member(self):
        self._wait_whole()
        member = self.rng.choice(MEMBERS)
        role = "primary" if self.stack.patroni.leader() == member else "replica"
        pids = self.stack.member_pids(member)
        w = self._window("stop_member", f"{member} ({role})", ("A", "B"), db=True)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        time.sleep(self.rng.uniform(5, 15))
        for pid in reversed(pids):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        w.notes.append(f"thawed after {time.monotonic() - w.start:.1f} s")

        def settle():
            ok = self._wait(lambda: self.stack.patroni.leader() is not None, 120)
            if not ok:
                self.findings.append("stop_member: no leader within 120 s of the thaw")
            self._heal(w, "a leader" if ok else "no leader")

        t = threading.Thread(target=settle, daemon=True)
        t.start()
        self._heals.append(t)

    def cut_db(self):
        name = self.rng.choice(("A", "B"))
        w = self._window("cut_db", name, (name,), db=True)
        self.stack.cut(name, True)
        try:
            time.sleep(self.rng.uniform(5, 15))
        finally:
            self.stack.cut(name, False)
        self._heal(w)

    # --- the instances ----------------------------------------------------------------

    def _restart(self, name, w):
        inst = self.stack.instances[name]
        status = inst.terminate(DRAIN + 10)
        if status != 0:
            self.findings.append(f"{w.kind}: instance {name} ended with {status} after SIGTERM "
                                 f"(0 expected)")
        w.notes.append(f"{name} ended with {status} after {time.monotonic() - w.start:.1f} s")
        try:
            inst.start()
        except RuntimeError as e:
            self.findings.append(f"{w.kind}: instance {name} did not start again: {e}")

    def restart(self):
        name = self.rng.choice(("A", "B"))
        w = self._window("restart", name, (name,))
        self._restart(name, w)
        self._heal(w)

    def swap_restart(self):
        w = self._window("swap_restart", "A+B", ("A", "B"))
        self.stack.swap_binary()
        threads = [threading.Thread(target=self._restart, args=(n, w)) for n in ("A", "B")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(DRAIN + 90)
        self._heal(w)

    def leave(self):
        name = self.rng.choice(("A", "B"))
        inst = self.stack.instances[name]
        w = self._window("leave", name, (name,))
        inc = inst.current
        now = time.monotonic()
        releases = [a[0] for a in inc.access if a[4].startswith("/calc") and a[1] == 200]
        # A busy gate ends a hold every 4 s from its last release; an idle one 4 s after the
        # first of these queries arrives.
        base = releases[-1] if releases and now - releases[-1] < 4.0 else now
        offsets = (-0.02, -0.005, -0.001, 0.0, 0.001, 0.005, 0.02)
        threads = []
        for j in range(1, self.rng.randint(3, 5) + 1):
            when = base + 4.0 * j + self.rng.choice(offsets)
            t = threading.Thread(target=leave_at, daemon=True,
                                 args=(self.history, name, self.address(name),
                                       self.rng.choice(self.request_ids), when,
                                       self.rng.random() < 0.4))
            t.start()
            threads.append(t)
        for t in threads:
            t.join(200)
        self._heal(w)

    def flood(self):
        name = self.rng.choice(("A", "B"))
        w = self._window("flood", name, (name,))
        socks = []
        try:
            for _ in range(LIMIT_NOFILE + 64):
                try:
                    socks.append(socket.create_connection(self.address(name), timeout=2))
                except OSError:
                    break
            w.notes.append(f"{len(socks)} connections")
            until = time.monotonic() + self.rng.uniform(8, 15)
            # The admin listener keeps a descriptor in reserve: it answers all the same.
            admin = ("127.0.0.1", self.stack.instances[name].admin_port)
            failed = 0
            while time.monotonic() < until:
                if live_status(admin) != 200:
                    failed += 1
                time.sleep(max(0.0, min(1.0, until - time.monotonic())))
            if failed:
                self.findings.append(f"flood: the admin listener of {name} failed {failed} "
                                     f"/live probes while its descriptors were taken")
        finally:
            for s in socks:
                s.close()
        self._heal(w)
