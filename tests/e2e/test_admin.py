"""The admin listener: /live, /ready and /metrics on a port of their own, checked with
Prometheus's own tools; the service's listener stays exactly as it was."""

import concurrent.futures
import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from support.client import Client, calc
from support.config import write_config
from support.constants import NOT_FOUND_PAGE
from support.metrics import samples
from support.net import free_port
from support.polling import wait_until
from support.server import BIN, Server, updatedb

USERS = [("1001", "张伟", "A座 12层")]
EXPOSITION_TYPE = "text/plain; version=0.0.4; charset=utf-8"


class Admin:
    def __init__(self, server):
        host, _, port = server.config["admin_addr"].rpartition(":")
        self.client = Client(host, int(port))

    def metrics(self):
        status, headers, body = self.client.request("GET", "/metrics", timeout=10)
        assert (status, headers["content-type"]) == (200, EXPOSITION_TYPE)
        return body.decode()

    def sample(self, key):
        return samples(self.metrics()).get(key)


@pytest.fixture(scope="module")
def database(pg_cluster):
    dbname = pg_cluster.create_database()
    yield dbname
    pg_cluster.drop_database(dbname)


@pytest.fixture(scope="module")
def service(pg_cluster, database, tmp_path_factory):
    """One server with the admin listener on, its database holding USERS."""
    workdir = tmp_path_factory.mktemp("admin")
    config = write_config(workdir / "config.json", pg_cluster, db_name=database,
                          admin_addr=f"127.0.0.1:{free_port()}")
    updatedb(config)
    for row in USERS:
        pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", row,
                       dbname=database)
    with Server(workdir, config) as server:
        server.wait_listening()
        yield server


@pytest.fixture(scope="module")
def admin(service):
    return Admin(service)


def test_startup_announces_the_admin_listener_after_the_main_one(service):
    out = service.wait_output("开始监听管理接口: ")
    main = out.index(f"开始监听: {service.config['listen_addr']}")
    assert out.index(f"开始监听管理接口: {service.config['admin_addr']}") > main


@pytest.mark.parametrize("method,path,status,body", [
    ("GET", "/live", 200, b""),
    ("HEAD", "/live", 200, b""),
    ("GET", "/ready", 200, b""),
    ("HEAD", "/ready", 200, b""),
    ("HEAD", "/metrics", 200, b""),
    ("GET", "/", 404, NOT_FOUND_PAGE),
    ("GET", "/calc?request_id=1001", 404, NOT_FOUND_PAGE),
    ("POST", "/live", 404, NOT_FOUND_PAGE),
])
def test_admin_routes_and_no_access_lines(service, admin, method, path, status, body):
    before = service.stdout()
    got_status, headers, got_body = admin.client.request(method, path, timeout=10)
    assert (got_status, got_body) == (status, body)
    if method == "HEAD" and path == "/metrics":
        assert headers["content-type"] == EXPOSITION_TYPE
    time.sleep(0.2)  # an access line would follow the reply at once
    assert "[LIFTPASS]" not in service.stdout()[len(before):]


@pytest.mark.parametrize("path", ["/live", "/ready", "/metrics"])
def test_main_listener_knows_no_admin_paths(service, path):
    status, _, body = service.client.request("GET", path)
    assert (status, body) == (404, NOT_FOUND_PAGE)


def test_exposition_passes_promtool_and_has_every_series(service, admin):
    # The by-code series come with the first reply of the main listener.
    assert service.client.request("GET", "/")[0] == 200
    text = admin.metrics()
    check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                           capture_output=True)
    assert check.returncode == 0, check.stdout + check.stderr
    values = samples(text)
    for key in ["liftpass_gate_waiting", "liftpass_gate_stalled_seconds",
                "liftpass_gate_wait_seconds_count", "liftpass_ready",
                'liftpass_http_requests_total{code="200"}',
                "liftpass_lookup_duration_seconds_count", "liftpass_lookup_retries_total",
                "liftpass_http_connections",
                'liftpass_db_connections{state="idle"}', 'liftpass_db_connections{state="busy"}',
                "process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                "process_start_time_seconds", "process_cpu_seconds_total"] + [
                f'liftpass_floor_queries_total{{outcome="{o}"}}'
                for o in ("found", "not_found", "failed", "bad_request", "refused",
                          "turned_away", "abandoned", "drained")] + [
                f'liftpass_http_timeouts_total{{phase="{p}"}}' for p in ("header", "idle", "body")
                ] + [f'liftpass_log_write_failures_total{{log="{log}"}}'
                     for log in ("process", "access")] + [
                f'liftpass_config_reloads_total{{result="{r}"}}' for r in ("success", "failure")
                ] + ["liftpass_config_last_reload_success_timestamp_seconds"]:
        assert key in values, key
    assert any(re.fullmatch(r'liftpass_build_info\{version="[^"]+"\}', k) and v == 1
               for k, v in values.items())
    # The ballast alone is 600 MiB once its loop has written every buffer, which a busy
    # machine may not have let it do yet.
    wait_until(lambda: samples(admin.metrics())["process_resident_memory_bytes"] > 600 * 2**20,
               "the ballast resident")
    assert values["process_max_fds"] >= values["process_open_fds"] > 3


def test_metrics_follow_queries_and_the_gate(service, admin):
    before = samples(admin.metrics())
    outcomes = [("1001", 200), ("nobody", 200), ("", 400), ("x" * 19, 500)]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        replies = [pool.submit(calc, service.client, rid) for rid, _ in outcomes[:2]]
        # Two queries handed to the gate: one held, one waiting its turn.
        wait_until(lambda: admin.sample("liftpass_gate_waiting") == 2, "two queries at the gate")
        assert admin.sample("liftpass_http_connections") >= 2
        # A gate that moves: counted from the first's take or the second's arrival, never
        # as much as three holds.
        assert 0 <= admin.sample("liftpass_gate_stalled_seconds") < 8
        for rid, status in outcomes[2:]:
            assert calc(service.client, rid)[0] == status
        assert [f.result()[0] for f in replies] == [200, 200]
    after = wait_until(lambda: (lambda s: s if s["liftpass_gate_waiting"] == 0 else None)(
        samples(admin.metrics())), "the gate to empty")

    def moved(key):
        return after[key] - before.get(key, 0)

    for outcome in ("found", "not_found", "bad_request", "refused"):
        assert moved(f'liftpass_floor_queries_total{{outcome="{outcome}"}}') == 1, outcome
    assert moved('liftpass_floor_queries_total{outcome="failed"}') == 0
    assert moved("liftpass_gate_wait_seconds_count") == 2
    assert moved("liftpass_gate_wait_seconds_sum") >= 4 + 8 - 0.5  # the second waits two holds
    assert moved("liftpass_lookup_duration_seconds_count") == 2
    assert moved('liftpass_http_requests_total{code="200"}') == 2
    assert moved('liftpass_http_requests_total{code="400"}') == 1
    assert moved('liftpass_http_requests_total{code="500"}') == 1
    assert after['liftpass_db_connections{state="busy"}'] == 0
    assert after["liftpass_gate_stalled_seconds"] == 0
    assert after['liftpass_db_connections{state="idle"}'] >= 1


def test_replies_the_server_makes_itself_are_counted(service, admin):
    before = samples(admin.metrics()).get('liftpass_http_requests_total{code="400"}', 0)
    reply = service.client.raw(b"NOT A REQUEST\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400 ")
    assert wait_until(lambda: admin.sample('liftpass_http_requests_total{code="400"}')
                      == before + 1, "the refusal to be counted")


def test_a_prometheus_server_scrapes_the_admin_listener(service, tmp_path):
    port = free_port()
    (tmp_path / "prometheus.yml").write_text(
        "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
        "scrape_configs:\n"
        "  - job_name: liftpass\n"
        f"    static_configs: [{{targets: ['{service.config['admin_addr']}']}}]\n")
    with open(tmp_path / "prometheus.log", "wb") as log:
        proc = subprocess.Popen(
            ["prometheus", f"--config.file={tmp_path / 'prometheus.yml'}",
             f"--storage.tsdb.path={tmp_path / 'data'}", f"--web.listen-address=127.0.0.1:{port}"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        def target():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/targets",
                                            timeout=2) as r:
                    active = json.load(r)["data"]["activeTargets"]
            except OSError:
                return None
            return active[0] if active and active[0]["health"] != "unknown" else None

        found = wait_until(target, "Prometheus's first scrape", timeout=60)
        assert (found["health"], found["lastError"]) == ("up", ""), found
    finally:
        proc.terminate()
        proc.wait()


def test_ready_follows_the_database(pg_cluster, service, admin):
    assert admin.client.request("GET", "/ready", timeout=10)[0] == 200
    assert admin.sample("liftpass_ready") == 1
    pg_cluster.stop()
    try:
        # A scrape runs the check itself: no /ready asked in between.
        assert admin.sample("liftpass_ready") == 0
        assert admin.client.request("GET", "/ready", timeout=10)[0] == 503
        # A balancer's HEAD probe hears the same, without a body.
        assert admin.client.request("HEAD", "/ready", timeout=10)[:3:2] == (503, b"")
        assert admin.client.request("GET", "/live", timeout=10)[0] == 200
    finally:
        pg_cluster.start()
    wait_until(lambda: admin.client.request("GET", "/ready", timeout=10)[0] == 200,
               "ready once the database is back")
    assert admin.sample("liftpass_ready") == 1


def _cluster_processes(cluster):
    """The cluster's postmaster and every process it started."""
    with open(os.path.join(cluster.data_dir, "postmaster.pid")) as f:
        postmaster = int(f.readline())
    pids = [postmaster]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if ppid == postmaster:
            pids.append(int(entry))
    return pids


def _sockets_to_port(pid, port):
    """How many TCP sockets of process `pid` lead to `port` (connected or connecting)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[9] in inodes:
                    count += 1
    return count


def test_ready_through_an_outage_runs_one_probe_at_a_time(pg_cluster, service, admin):
    assert admin.client.request("GET", "/ready", timeout=10)[0] == 200
    # Every process of the database stopped: a ping, or a connection being opened,
    # waits without end, as behind a dead host.
    stopped = _cluster_processes(pg_cluster)
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        # An orchestrator's probes, in a row and overlapping: each is answered at its deadline.
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            statuses = list(pool.map(
                lambda _: admin.client.request("GET", "/ready", timeout=10)[0], range(6)))
        assert statuses == [503] * 6
        assert admin.client.request("GET", "/ready", timeout=10)[0] == 503
        # Connections at work for the probes (taken from the pool, or being opened): a
        # probe answers for the others until it is past its own deadline, then a fresh
        # one starts, but never more than three run at once, however many requests come.
        in_use = (_sockets_to_port(service.proc.pid, pg_cluster.port)
                  - admin.sample('liftpass_db_connections{state="idle"}'))
        assert 1 <= in_use <= 3
        assert admin.client.request("GET", "/live", timeout=10)[0] == 200
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
    wait_until(lambda: admin.client.request("GET", "/ready", timeout=10)[0] == 200,
               "ready once the database answers again")


@pytest.mark.parametrize("admin_addr,announced", [("", False), (None, False)])
def test_absent_or_empty_admin_addr_means_no_admin_listener(make_config, start_server, admin_addr,
                                                            announced):
    server = start_server(make_config(admin_addr=admin_addr))
    assert "开始监听: " in server.wait_output("开始监听: ")
    time.sleep(0.3)
    assert ("管理接口" in server.stdout()) == announced


def test_admin_addr_is_decoded_like_every_key(make_config, tmp_path):
    config = make_config()
    text = config.read_text().replace("{", '{"ADMIN_ADDR": 9100,', 1)
    config.write_text(text)
    proc = subprocess.run([BIN, "start", "-config", str(config)], capture_output=True,
                          timeout=30, cwd=tmp_path)
    assert proc.returncode == 1
    assert ("解析配置文件失败: cannot unmarshal number 9100 into "
            "ServerConfig.admin_addr of type string") in proc.stderr.decode()


def test_admin_listen_failure_is_fatal(make_config, tmp_path):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        addr = "127.0.0.1:%d" % taken.getsockname()[1]
        config = make_config(admin_addr=addr)
        proc = subprocess.run([BIN, "start", "-config", str(config)], capture_output=True,
                              timeout=60, cwd=tmp_path)
    assert proc.returncode == 1
    out = proc.stdout.decode()
    assert f"监听端口失败: listen tcp {addr}: bind: address already in use" in out, out


# The sanitizer runtimes need descriptors of their own (they check memory through a pipe)
# and report false faults without them.
@pytest.mark.skipif(os.environ.get("LIFTPASS_SANITIZED") == "1",
                    reason="not under the sanitizers")
def test_admin_answers_when_waiting_queries_hold_every_descriptor(pg_cluster, database,
                                                                 tmp_path):
    config = write_config(tmp_path / "config.json", pg_cluster, db_name=database,
                          admin_addr=f"127.0.0.1:{free_port()}")
    limit = 48
    server = Server(tmp_path, config, prefix=["prlimit", f"--nofile={limit}:{limit}", "--"])
    try:
        server.wait_listening()
        admin = Admin(server)
        assert admin.client.request("GET", "/ready", timeout=10)[0] == 200
        # More waiting queries than descriptors: the main listener runs out and stops accepting.
        socks = []
        try:
            for _ in range(limit + 8):
                s = socket.create_connection((server.host, server.port), timeout=5)
                s.sendall(b"GET /calc?request_id=1001 HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            server.wait_output("http: Accept error: ", timeout=30)
            for _ in range(3):
                assert admin.client.request("GET", "/live", timeout=10)[0] == 200
                values = samples(admin.metrics())
                assert values["process_open_fds"] >= limit - 2
                assert values["liftpass_gate_waiting"] >= 1
        finally:
            for s in socks:
                s.close()
    finally:
        server.stop()


# An orchestrator probes every few seconds and restarts what does not answer: the admin
# listener must answer every probe, kept-alive or closing, for as long as the main port
# holds every descriptor, however it came to hold them.
@pytest.mark.skipif(os.environ.get("LIFTPASS_SANITIZED") == "1",
                    reason="not under the sanitizers")
@pytest.mark.parametrize("fill", ["idle connections", "waiting queries"])
def test_admin_answers_every_probe_while_the_main_port_is_full(pg_cluster, database, tmp_path,
                                                                fill):
    config = write_config(tmp_path / "config.json", pg_cluster, db_name=database,
                          admin_addr=f"127.0.0.1:{free_port()}")
    limit = 64
    server = Server(tmp_path, config, prefix=["prlimit", f"--nofile={limit}:{limit}", "--"])
    try:
        server.wait_listening()
        admin = Admin(server)
        socks = []
        try:
            for _ in range(limit + 16):
                s = socket.create_connection((server.host, server.port), timeout=5)
                if fill == "waiting queries":
                    s.sendall(b"GET /calc?request_id=1001 HTTP/1.1\r\nHost: x\r\n\r\n")
                socks.append(s)
            server.wait_output("http: Accept error: ", timeout=30)
            answers = []
            for i in range(30):
                path = ("/live", "/metrics", "/ready")[i % 3]
                headers = {"Connection": "close"} if i % 2 else {}
                try:
                    status = admin.client.request("GET", path, headers=headers, timeout=5)[0]
                except OSError as e:
                    status = type(e).__name__
                answers.append((path, status))
                time.sleep(0.2)
            # /ready answers 503 when the database's connection cannot be had either.
            unanswered = [a for a in answers
                          if a[1] != 200 and not (a[0] == "/ready" and a[1] == 503)]
            assert unanswered == [], answers
            assert "http: Accept error: " in server.stdout()[-2000:], "the main port stayed full"
        finally:
            for s in socks:
                s.close()
    finally:
        server.stop()
