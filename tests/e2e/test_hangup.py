"""The hangup (SIGHUP): it never ends the process; it opens the log file's path again, so that
a rotation by the shipped rules (rename, create, reload) loses and cuts no line; and it reads
the configuration again, its live keys taking effect for the next request or query while the
others keep their running values, and a file that fails changes nothing."""

import concurrent.futures
import grp
import gzip
import json
import os
import pathlib
import pwd
import re
import signal
import subprocess
import time

import pytest

from support.client import calc
from support.constants import BUSY_BODY, INDEX_BODY, floor_of, found_body
from support.metrics import samples
from support.net import free_port
from support.polling import wait_until
from support.server import BIN, Server, updatedb

USERS = [(f"h{n}", f"用户{n}", f"{n}号楼") for n in range(1, 3)]
SOURCE = pathlib.Path(__file__).resolve().parents[2]
LINE_HEAD = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# What each reload ends with in the process log: taken, or refused.
RELOAD_DONE = re.compile(r"配置已重新加载|配置不变")


@pytest.fixture(scope="module")
def service_users():
    return USERS


@pytest.fixture
def start(start_admin_server):
    """start(**fields): a listening server with an admin port on a database holding USERS;
    its configuration file is server.config_path."""
    return start_admin_server


def log_text(server):
    return pathlib.Path(server.config["log_path"]).read_text(encoding="utf-8")


def metrics(server):
    return samples(server.admin.request("GET", "/metrics")[2].decode())


def hang_up(server):
    """Sends SIGHUP and waits for the reload's last line; returns the log's new lines."""
    before = log_text(server)
    server.proc.send_signal(signal.SIGHUP)
    wait_until(lambda: len(RELOAD_DONE.findall(log_text(server))) > len(RELOAD_DONE.findall(before)),
               "the reload's line")
    return log_text(server)[len(before):]


def edit(server, **fields):
    """Rewrites the server's configuration file with `fields` changed (None removes a key)."""
    config = json.loads(server.config_path.read_text())
    for key, value in fields.items():
        if value is None:
            config.pop(key, None)
        else:
            config[key] = value
    server.config_path.write_text(json.dumps(config, ensure_ascii=False))


def floor_ok(server, user=USERS[0]):
    return calc(server.client, user[0])[0::2] == (200, found_body(floor_of(*user[1:])))


@pytest.mark.parametrize("grace", [None, 30], ids=["without the drain", "with the drain"])
def test_hangups_never_end_the_process(start, grace):
    server = start(shutdown_grace_seconds=grace)
    # Several at once: signals that come together may be told once, and none ends it.
    for _ in range(3):
        server.proc.send_signal(signal.SIGHUP)
    wait_until(lambda: RELOAD_DONE.search(log_text(server)), "the reload's line")
    time.sleep(0.2)
    assert server.proc.poll() is None
    assert server.client.request("GET", "/")[0::2] == (200, INDEX_BODY)
    assert floor_ok(server)
    assert metrics(server)['liftpass_config_reloads_total{result="success"}'] >= 1
    assert "收到 SIGHUP，重新打开日志文件，重新读取配置文件 " + str(server.config_path) in log_text(server)


def test_a_hangup_while_the_service_starts_waits_for_it(pg_cluster, fresh_db, make_config,
                                                         tmp_path):
    """logrotate may run while the service starts: the signal is held until the service
    takes it over, and then handled."""
    config = make_config(fresh_db)
    updatedb(config)
    with Server(tmp_path, config) as server:
        # The welcome line comes once the signal is held; the ballast and the database
        # come after it.
        wait_until(lambda: "欢迎使用" in server.stderr(), "the welcome line")
        server.proc.send_signal(signal.SIGHUP)
        server.wait_listening()
        wait_until(lambda: "配置已重新加载" in log_text(server), "the held hangup's reload")
        assert server.proc.poll() is None
        assert server.client.request("GET", "/")[0] == 200


def rotation_rules(log_dir, pid, tmp_path):
    """The shipped rules for `log_dir`, run as the account running the test, with a
    postrotate that sends this server the hangup systemctl reload would."""
    log_dir = str(log_dir)
    shipped = (SOURCE / "packaging/logrotate").read_text()
    account = f"{pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name}"
    rules = shipped.replace("/var/log/liftpass/", f"{log_dir}/")
    rules = rules.replace("su liftpass liftpass", f"su {account}")
    rules = rules.replace("create 0640 liftpass liftpass", f"create 0640 {account}")
    rules = re.sub(r"postrotate\n.*?endscript", f"postrotate\n        kill -HUP {pid}\n    endscript",
                   rules, flags=re.S)
    directives = [line.strip() for line in rules.splitlines() if not line.strip().startswith("#")]
    assert "create 0640 " + account in directives and "copytruncate" not in directives
    assert rules.count(log_dir) == 1 and f"kill -HUP {pid}" in directives
    path = tmp_path / "rules"
    path.write_text(rules)
    return path


def test_rotation_under_load_loses_and_cuts_no_line(start, tmp_path):
    server = start()
    log = pathlib.Path(server.config["log_path"])
    rules = rotation_rules(log.parent, server.proc.pid, tmp_path)
    state = tmp_path / "state"
    answered = []

    def load(user):
        # One client per user, one query after another, for as long as the test runs.
        while not stop:
            status, _, body = calc(server.client, user[0])
            answered.append((user[0], status, body))

    stop = False
    with concurrent.futures.ThreadPoolExecutor(len(USERS)) as pool:
        clients = [pool.submit(load, user) for user in USERS]
        # Two rotations, each while queries wait at the gate and their lines keep coming.
        for _ in range(2):
            wait_until(lambda: "的记录" in log.read_text(encoding="utf-8"), "a query line", 30)
            subprocess.run(["logrotate", "-f", "-s", str(state), str(rules)], check=True,
                           capture_output=True)
        wait_until(lambda: "的记录" in log.read_text(encoding="utf-8"), "a query line", 30)
        stop = True
        for c in clients:
            c.result(timeout=60)

    # The second rotation compressed the first's file (delaycompress).
    files = [log, log.with_name(log.name + ".1"), log.with_name(log.name + ".2.gz")]
    texts = [gzip.decompress(f.read_bytes()).decode() if f.suffix == ".gz" else f.read_text()
             for f in files]
    query_lines = []
    for text in texts:
        assert text.endswith("\n")
        for line in text.splitlines():
            # Whole: the line's head, and a line that ends as the program writes it.
            assert re.fullmatch(LINE_HEAD + r".+", line), line
            if "的记录" in line:
                query_lines.append(line)
    expected = {u[0]: f"找到 {u[0]} 的记录: {floor_of(*u[1:])}" for u in USERS}
    assert all(status == 200 for _, status, _ in answered)
    # Each answer's line once, in exactly one of the files.
    assert sorted(line[20:] for line in query_lines) == sorted(expected[i] for i, _, _ in answered)
    # After each rotation the lines went to the new file: every file holds query lines.
    assert all("的记录" in text for text in texts), [len(t) for t in texts]


def turned_away(server):
    status, headers, body = calc(server.client, USERS[1][0])
    return status == 503 and body == BUSY_BODY and "retry-after" in headers


def waiting(server):
    return metrics(server)["liftpass_gate_waiting"]


def lowered_gate_limit(server, pool):
    # Two queries wait (the last released 8 s from now): a third would wait 12 s.
    futures = [pool.submit(floor_ok, server) for _ in range(2)]
    wait_until(lambda: waiting(server) == 2, "queries at the gate")
    edit(server, gate_max_wait_seconds=4)
    lines = hang_up(server)
    assert "配置已重新加载: gate_max_wait_seconds 0 -> 4\n" in lines
    began = time.monotonic()
    assert turned_away(server)
    assert time.monotonic() - began < 2
    # The queries already waiting were admitted under the old limit: they are answered.
    assert all(f.result(timeout=60) for f in futures)


def raised_header_time_out(server, pool):
    edit(server, header_timeout_seconds=1)
    assert "header_timeout_seconds 0 -> 1" in hang_up(server)
    with server.client.connect(timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        began = time.monotonic()
        assert s.recv(100) == b""
        assert time.monotonic() - began < 5


def fixed_keys_kept(server, pool):
    edit(server, listen_addr=f"127.0.0.1:{free_port()}", db_password="changed-secret",
         db_retry_seconds=5)
    lines = hang_up(server)
    assert "listen_addr 的改动要重启后才生效，继续使用原来的值\n" in lines
    assert "db_password 的改动要重启后才生效，继续使用原来的值\n" in lines
    assert "配置已重新加载: db_retry_seconds 0 -> 5\n" in lines
    assert "changed-secret" not in log_text(server) + server.stdout()
    # Still on the running port and the running database account.
    assert floor_ok(server)


def unchanged_file(server, pool):
    assert "配置已重新加载，没有改动\n" in hang_up(server)


def failed(text, lines_wanted):
    def check(server, pool):
        if text is None:
            server.config_path.unlink()
        else:
            server.config_path.write_text(text)
        lines = hang_up(server)
        assert re.search(lines_wanted, lines), lines
        m = metrics(server)
        assert (m['liftpass_config_reloads_total{result="failure"}'],
                m['liftpass_config_reloads_total{result="success"}']) == (1, 0)
        # The running limit stays: a query that would wait 4 s is admitted, not turned away.
        assert floor_ok(server)
    return check


@pytest.mark.parametrize("initial, change", [
    ({}, lowered_gate_limit),
    ({}, raised_header_time_out),
    ({}, fixed_keys_kept),
    ({"gate_max_wait_seconds": 40}, unchanged_file),
    ({"gate_max_wait_seconds": 40},
     failed("{", "重新解析配置文件失败，配置不变: unexpected end of JSON input\n")),
    ({"gate_max_wait_seconds": 40},
     failed('{"gate_max_wait_seconds": 2}',
            "重新解析配置文件失败，配置不变: gate_max_wait_seconds is 2: it must be at least 4")),
    ({"gate_max_wait_seconds": 40}, failed(None, "重新读取配置文件失败，配置不变: open .*config.json")),
], ids=["lowered gate limit", "raised header time-out", "fixed keys", "no change", "bad syntax",
        "refused value", "missing file"])
def test_reload(start, initial, change):
    server = start(**initial)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        change(server, pool)
    assert server.proc.poll() is None


@pytest.mark.parametrize("before, after, drains", [(None, 30, True), (30, None, False)],
                         ids=["grace set", "grace removed"])
def test_reloaded_grace_decides_the_next_stop(start, before, after, drains):
    server = start(shutdown_grace_seconds=before)
    edit(server, shutdown_grace_seconds=after)
    hang_up(server)
    server.proc.send_signal(signal.SIGTERM)
    code = server.proc.wait(timeout=30)
    if drains:
        assert code == 0
        assert "收到 SIGTERM，停止接受新连接" in log_text(server)
    else:
        assert code == -signal.SIGTERM
        assert "停止接受新连接" not in log_text(server)
