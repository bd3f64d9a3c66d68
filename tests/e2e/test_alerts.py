"""The shipped alerting rules against the real thing. Debian's Prometheus scrapes real
instances' admin listeners on loopback every second and evaluates the rules, with every
`for` and range window of the shipped file scaled from minutes to seconds (a minute lasts
MINUTE seconds here; thresholds stay as shipped); Alertmanager routes what fires to a
webhook receiver of the test.

Each fault the test can cause is caused on an instance of its own, all at the same time:
the database stopped, a backlog at the gate, the log file's disk full, the process killed
and restarted, clients stalling mid-request, descriptors near the limit. Its alert goes
pending (unless it fires at once), then fires within its bound, and resolves within a
minute (scaled) of the fault's end. A healthy
instance under a steady load raises nothing, and no instance raises an alert that is not
its fault's. The whole takes two to three minutes, about half of it starting the
instances."""

import concurrent.futures
import json
import math
import os
import pathlib
import re
import subprocess
import threading
import time

import pytest

from support.client import Client, calc
from support.cluster import Cluster
from support.config import write_config
from support.full_disk import fill
from support.metrics import samples
from support.net import free_port
from support.polling import wait_until
from support.prometheus import Alertmanager, Prometheus, WebhookReceiver
from support.server import Server, updatedb

RULES = pathlib.Path(__file__).resolve().parents[2] / "packaging/prometheus/liftpass-alerts.yml"
# Seconds per minute of the shipped rules: `for: 1m` waits 2 s, `[5m]` covers 10 s.
MINUTE = 2
# The shortest range window of the scaled rules, in seconds: three scrapes.
WINDOW_LEAST = 3
# On top of each bound: a scrape, an evaluation, and a machine busy with other tests.
SLACK = 10
# Where the operator publishes the runbook, set as the external label the rules read.
RUNBOOK = "https://runbook.example.org/liftpass/runbook.md"
SEVERITY = {"LiftpassInstanceDown": "critical", "LiftpassNotReady": "critical",
            "LiftpassLookupsFailing": "critical", "LiftpassGateStalled": "critical",
            "LiftpassGateBacklog": "warning",
            "LiftpassQueriesTurnedAway": "warning",
            "LiftpassLogLinesLost": "warning", "LiftpassHttpTimeouts": "warning",
            "LiftpassDescriptorsNearLimit": "warning", "LiftpassRestarting": "warning"}


def scaled_rules(text):
    """The shipped rules with each `for` and range window, all whole minutes, turned into
    seconds at MINUTE seconds a minute (a window WINDOW_LEAST seconds at least)."""
    fors = re.findall(r"(?m)^\s*for: (\S+)$", text)
    assert len(fors) == len(SEVERITY) and all(re.fullmatch(r"\d+m", f) for f in fors), fors
    text = re.sub(r"(?m)^(\s*for: )(\d+)m$", lambda m: f"{m[1]}{int(m[2]) * MINUTE}s", text)
    # A window holds three scrapes at least, so that a scrape a little late on a busy
    # machine does not leave a one-minute window (2 s) with a single sample.
    text, windows = re.subn(r"\[(\d+)m\]",
                            lambda m: f"[{max(int(m[1]) * MINUTE, WINDOW_LEAST)}s]", text)
    assert windows > 0 and not re.search(r"\[\d+[a-z]+\]", re.sub(r"\[\d+s\]", "", text))
    return text


def shipped_for(alertname):
    """The alert's `for` in the shipped file, in seconds of this test."""
    match = re.search(rf"- alert: {alertname}\n(?:.*\n)*?\s*for: (\d+)m\n", RULES.read_text())
    return int(match[1]) * MINUTE


class Instance:
    """One liftpass with an admin listener, which can be killed and started again on the
    same configuration."""

    def __init__(self, workdir, config, prefix=()):
        self.workdir, self.config, self.prefix = workdir, config, prefix
        self.addr = json.loads(config.read_text())["admin_addr"]
        self.runs = 0

    def start(self):
        self.runs += 1
        run = self.workdir / f"run-{self.runs}"
        run.mkdir()
        # Building the memory ballast takes long on a machine busy with other tests.
        self.server = Server(run, self.config, prefix=self.prefix)
        self.client = self.server.client
        self.server.wait_listening(timeout=120)

    def metrics(self):
        host, _, port = self.addr.rpartition(":")
        return samples(Client(host, int(port)).request("GET", "/metrics", timeout=10)[2].decode())

    def stop(self):
        if self.runs:
            self.server.stop()


class Load:
    """`threads` threads each calling `step` over and over until the block ends. What
    `step` raises is kept in `errors`, but for connection errors when `tolerate` is set
    (a stopped database or server is the point of some tests)."""

    def __init__(self, step, threads=1, tolerate=False):
        self._stop = threading.Event()
        self.done = 0
        self.errors = []

        def loop():
            while not self._stop.is_set():
                try:
                    step()
                    self.done += 1
                except OSError as e:
                    if not tolerate:
                        self.errors.append(e)
                    time.sleep(0.2)
                except Exception as e:  # noqa: BLE001 - reported by the caller
                    self.errors.append(e)
                    time.sleep(0.2)

        self._threads = [threading.Thread(target=loop, daemon=True) for _ in range(threads)]

    def __enter__(self):
        for t in self._threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(90)


class Watch:
    """Follows the alerts of one instance in Prometheus's /api/v1/alerts."""

    def __init__(self, prometheus, instance):
        self.prometheus, self.instance = prometheus, instance

    def states(self):
        return {a["labels"]["alertname"]: a["state"] for a in self.prometheus.alerts()
                if a["labels"].get("instance") == self.instance.addr}

    def fire(self, bounds, since):
        """Waits until every alert of `bounds` fires, each within its bound (seconds after
        `since`) and each with a `for` seen pending first; returns the seconds each took to
        fire."""
        fired, pending = {}, set()
        while len(fired) < len(bounds):
            now = time.monotonic()
            for name, state in self.states().items():
                if name in bounds and name not in fired:
                    if state == "pending":
                        pending.add(name)
                    elif state == "firing":
                        fired[name] = now - since
            late = [n for n, b in bounds.items() if n not in fired and now - since > b]
            assert not late, f"{late} of {self.instance.addr} not firing within its bound"
            time.sleep(0.2)
        waits = {name for name in bounds if shipped_for(name) > 0}
        assert pending >= waits, f"seen pending: {pending}, fired: {fired}"
        return fired

    def resolve(self, bounds, since):
        """Waits until no alert of `bounds` is active, each within its bound; returns the
        seconds each took."""
        gone = {}
        while len(gone) < len(bounds):
            now = time.monotonic()
            active = self.states()
            for name in bounds:
                if name not in gone and name not in active:
                    gone[name] = now - since
            late = [n for n, b in bounds.items() if n not in gone and now - since > b]
            assert not late, f"{late} of {self.instance.addr} not resolved within its bound"
            time.sleep(0.2)
        return gone


def open_query(instance, request_id):
    """A floor query sent on a connection of its own and left waiting for its answer."""
    sock = instance.client.connect(timeout=120)
    sock.sendall(f"GET /calc?request_id={request_id} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return sock


# --- the faults, each on its own instance: {alert: seconds to fire or resolve} ---------


def database_stopped(watch, cluster):
    """The instance's PostgreSQL stopped while queries keep coming, then started again."""
    instance = watch.instance
    with Load(lambda: calc(instance.client, "1001"), threads=2, tolerate=True) as load:
        wait_until(lambda: load.done >= 2, "queries answered before the fault", timeout=60)
        since = time.monotonic()
        cluster.stop()
        try:
            # Readiness fails at the next scrape; lookups fail as the gate releases them,
            # one every 4 s, and their share of the window passes a quarter within two.
            fired = watch.fire({"LiftpassNotReady": shipped_for("LiftpassNotReady") + SLACK,
                                "LiftpassLookupsFailing":
                                    8 + shipped_for("LiftpassLookupsFailing") + SLACK}, since)
        finally:
            since = time.monotonic()
            cluster.start()
        # Resolved once a minute holds a record found and no failure: the next release.
        resolved = watch.resolve({"LiftpassNotReady": SLACK,
                                  "LiftpassLookupsFailing": 4 + WINDOW_LEAST + SLACK}, since)
    return fired, resolved


def gate_backlog(watch):
    """More queries than the gate admits (gate_max_wait_seconds 48: about twelve waiting,
    the newest for 48 s, over the bound of 30 s), and more coming, each turned away at once.
    Then nothing more comes: the turned-away queries leave the window, and the backlog falls
    under the bound after about five releases."""
    instance = watch.instance

    def one_more():
        reply = instance.client.request("GET", "/calc?request_id=more", timeout=1)
        assert reply[0] == 503, "turned away at once"
        time.sleep(0.5)

    since = time.monotonic()
    socks = [open_query(instance, f"queued-{i}") for i in range(16)]
    try:
        # An admitted query keeps the client waiting past its time-out, and stays queued.
        with Load(one_more, tolerate=True) as load:
            fired = watch.fire({
                "LiftpassGateBacklog": shipped_for("LiftpassGateBacklog") + SLACK,
                "LiftpassQueriesTurnedAway": shipped_for("LiftpassQueriesTurnedAway") + SLACK},
                since)
        assert load.errors == [] and load.done > 0, load.errors
        resolved = watch.resolve({"LiftpassGateBacklog": 6 * 4 + SLACK,
                                  "LiftpassQueriesTurnedAway": WINDOW_LEAST + SLACK},
                                 time.monotonic())
    finally:
        for s in socks:
            s.close()
    return fired, resolved


def log_disk_full(watch, tmpfs):
    """The log file's file system full while floor queries are answered (each writes a
    process-log line when released), then room again."""
    instance = watch.instance
    filler = fill(tmpfs)
    since = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            # Longer than a page of the tmpfs, so a line never fits into what is left of
            # the last page of the file.
            answers = [pool.submit(calc, instance.client, f"lost-{i}-" + "x" * 6000)
                       for i in range(2)]
            fired = watch.fire({"LiftpassLogLinesLost":
                                4 + shipped_for("LiftpassLogLinesLost") + SLACK}, since)
            assert [a.result()[0] for a in answers] == [200, 200], "serving goes on"
    finally:
        filler.unlink()
    resolved = watch.resolve({"LiftpassLogLinesLost": WINDOW_LEAST + SLACK}, time.monotonic())
    return fired, resolved


def killed_and_restarted(watch, prometheus):
    """kill -9, then started again; then two more quick restarts, which make three in the
    window of 30 minutes (scaled); then none, and a minute without a start resolves it."""
    instance = watch.instance
    since = time.monotonic()
    instance.server.stop()  # SIGKILL
    fired = watch.fire({"LiftpassInstanceDown": shipped_for("LiftpassInstanceDown") + SLACK},
                       since)
    since = time.monotonic()
    instance.start()
    resolved = watch.resolve({"LiftpassInstanceDown": SLACK}, since)

    def seen_starts():
        found = prometheus.query(f'changes(process_start_time_seconds{{instance="{instance.addr}"}}'
                                 f'[{30 * MINUTE}s])')
        return int(float(found[0]["value"][1])) if found else 0

    wait_until(lambda: seen_starts() >= 1, "the first restart scraped")
    for restarts in (2, 3):
        instance.server.stop()
        instance.start()
        since = time.monotonic()
        wait_until(lambda: seen_starts() >= restarts, "the restart scraped")
    fired |= watch.fire({"LiftpassRestarting": shipped_for("LiftpassRestarting") + SLACK},
                        since)
    resolved |= watch.resolve({"LiftpassRestarting": WINDOW_LEAST + SLACK}, since)
    return fired, resolved


def stalled_clients(watch):
    """Clients that send half a request head and stall, cut by a header time-out of 1 s,
    on an instance that has answered nothing yet; then they stop."""
    instance = watch.instance

    def stall():
        with instance.client.connect(timeout=30) as s:
            s.sendall(b"GET /calc?request_id=1001 HTTP/1.1\r\nHost: x\r\n")
            assert s.recv(100) == b"", "closed without a reply"

    since = time.monotonic()
    with Load(stall, threads=3) as load:
        fired = watch.fire({"LiftpassHttpTimeouts":
                            1 + shipped_for("LiftpassHttpTimeouts") + SLACK}, since)
    assert load.errors == []
    resolved = watch.resolve({"LiftpassHttpTimeouts": WINDOW_LEAST + SLACK}, time.monotonic())
    return fired, resolved


def descriptors_near_limit(watch):
    """Idle connections up to about 90 % of an open-file limit of 64, then closed."""
    instance = watch.instance
    values = instance.metrics()
    limit, used = values["process_max_fds"], values["process_open_fds"]
    assert limit == 64
    since = time.monotonic()
    socks = [instance.client.connect() for _ in range(math.ceil(0.9 * limit - used))]
    try:
        wait_until(lambda: instance.metrics()["process_open_fds"] > 0.8 * limit,
                   "the connections accepted")
        fired = watch.fire({"LiftpassDescriptorsNearLimit":
                            shipped_for("LiftpassDescriptorsNearLimit") + SLACK}, since)
    finally:
        for s in socks:
            s.close()
    resolved = watch.resolve({"LiftpassDescriptorsNearLimit": SLACK}, time.monotonic())
    return fired, resolved


@pytest.fixture
def log_tmpfs(tmp_path):
    mount = tmp_path / "logs"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", str(mount)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (the tests run as root): {r.stderr.decode()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


@pytest.fixture
def own_cluster():
    """A PostgreSQL server of the test's own, which it stops and starts."""
    cluster = Cluster().start()
    try:
        yield cluster
    finally:
        cluster.remove()


@pytest.mark.skipif(os.environ.get("LIFTPASS_SANITIZED") == "1",
                    reason="seven instances and a limit of 64 descriptors: not under the "
                           "sanitizers")
def test_each_alert_fires_on_its_fault_and_resolves_and_a_healthy_instance_raises_none(
        pg_cluster, own_cluster, log_tmpfs, tmp_path):
    instances = {}

    def instance(name, cluster=pg_cluster, prefix=(), **fields):
        workdir = tmp_path / name
        workdir.mkdir()
        dbname = cluster.create_database()
        config = write_config(workdir / "config.json", cluster, db_name=dbname,
                              admin_addr=f"127.0.0.1:{free_port()}", **fields)
        updatedb(config)
        cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('1001', '张伟', "
                    "'A座 12层')", dbname=dbname)
        instances[name] = Instance(workdir, config, prefix)

    rules = tmp_path / "rules.yml"
    rules.write_text(scaled_rules(RULES.read_text()))
    try:
        instance("healthy")
        instance("database", cluster=own_cluster)
        instance("backlog", gate_max_wait_seconds=48)
        instance("log", log_path=str(log_tmpfs / "liftpass.log"))
        instance("killed")
        instance("stalled", header_timeout_seconds=1)
        instance("descriptors", prefix=["prlimit", "--nofile=64:64", "--"])
        with concurrent.futures.ThreadPoolExecutor(len(instances)) as pool:
            list(pool.map(Instance.start, instances.values()))
        with WebhookReceiver() as hook, \
                Alertmanager(tmp_path / "alertmanager", hook.url) as alertmanager, \
                Prometheus(tmp_path / "prometheus", [i.addr for i in instances.values()],
                           rules=rules, alertmanager=alertmanager.addr,
                           external_labels={"liftpass_runbook": RUNBOOK}) as prometheus:
            alerting = [r for g in prometheus.rules() for r in g["rules"]
                        if r["type"] == "alerting"]
            assert {r["name"]: r["duration"] for r in alerting} == {
                name: shipped_for(name) for name in SEVERITY}
            wait_until(lambda: len(prometheus.query("up == 1")) == len(instances),
                       "every instance scraped", timeout=60)
            began = time.monotonic()
            watch = {name: Watch(prometheus, i) for name, i in instances.items()}
            healthy = instances["healthy"]

            def steady():
                assert calc(healthy.client, "1001")[0] == 200
                assert healthy.client.request("GET", "/")[0] == 200
                time.sleep(1)

            with Load(steady) as load, concurrent.futures.ThreadPoolExecutor(6) as pool:
                runs = {
                    "database": pool.submit(database_stopped, watch["database"], own_cluster),
                    "backlog": pool.submit(gate_backlog, watch["backlog"]),
                    "log": pool.submit(log_disk_full, watch["log"], log_tmpfs),
                    "killed": pool.submit(killed_and_restarted, watch["killed"], prometheus),
                    "stalled": pool.submit(stalled_clients, watch["stalled"]),
                    "descriptors": pool.submit(descriptors_near_limit, watch["descriptors"]),
                }
                failed = {name: run.exception() for name, run in runs.items()}
            failed = {name: e for name, e in failed.items() if e is not None}
            assert not failed, failed
            results = {name: run.result() for name, run in runs.items()}
            took = time.monotonic() - began
            assert load.errors == [] and load.done > 0, load.errors
            for name, (fired, resolved) in results.items():
                for alert in fired:
                    print(f"{alert} ({name}): fired after {fired[alert]:.1f} s, resolved "
                          f"{resolved[alert]:.1f} s after the fault was removed")
            print(f"all faults: {took:.0f} s")

            # Nothing but each fault's own alerts, not even pending, on any instance.
            ever = prometheus.query(f"count by (alertname, instance) "
                                    f"(count_over_time(ALERTS[{math.ceil(took) + 5}s]))")
            raised = {(r["metric"]["instance"], r["metric"]["alertname"]) for r in ever}
            expected = {(instances[name].addr, alert)
                        for name, (fired, _) in results.items() for alert in fired}
            assert raised == expected
            assert not any(addr == healthy.addr for addr, _ in raised)

            # Alertmanager passed on each alert firing, then resolved.
            def arrived():
                got = {(a["labels"]["instance"], a["labels"]["alertname"], a["status"])
                       for a in hook.alerts()}
                return all((addr, alert, status) in got for addr, alert in expected
                           for status in ("firing", "resolved"))

            wait_until(arrived, "Alertmanager's notifications", timeout=30)
            for a in hook.alerts():
                name, addr = a["labels"]["alertname"], a["labels"]["instance"]
                assert a["labels"]["severity"] == SEVERITY[name]
                assert a["labels"]["job"] == "liftpass"
                assert addr in a["annotations"]["summary"]
                assert addr in a["annotations"]["description"]
                # The link under the address the operator set, to the alert's section.
                assert a["annotations"]["runbook"] == f"{RUNBOOK}#{name.lower()}"
    finally:
        for i in instances.values():
            i.stop()
