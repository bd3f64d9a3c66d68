"""The process's standard streams: a command started with one of them closed keeps what it
opens off descriptors 0 to 2, and under `start` a reader of standard output that goes away
costs only the output, never the service."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from support import openapi
from support.config import write_config
from support.constants import INDEX_BODY, floor_of, found_body
from support.net import wait_listening
from support.server import BIN, updatedb

WELCOME = "欢迎使用电梯门禁卡程序后端api"
HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
FLOOR = floor_of("alice", "ops")
FOUND = found_body(FLOOR)


def log_messages(data):
    """Messages of process log lines; access lines ("[LIFTPASS] ...") are left out."""
    out = []
    for line in data.decode().splitlines():
        if line.startswith("[LIFTPASS] "):
            continue
        assert re.match(HEADER, line), line
        out.append(re.sub("^" + HEADER, "", line))
    return out


def closing(fds):
    """A preexec_fn that closes `fds` in the child, as the shell's `N>&-` does."""
    return lambda: [os.close(fd) for fd in fds]


def spawn(args, closed=(), stdout=None, stderr=None):
    return subprocess.Popen([BIN, *args], stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                            preexec_fn=closing(closed))


def request(port, target):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        body = resp.read()
        openapi.observe("GET", target, resp.status, {k.lower(): v for k, v in resp.getheaders()},
                        body)
        return resp.status, body
    finally:
        conn.close()


def stop(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


@pytest.fixture
def service_config(pg_cluster, fresh_db, tmp_path):
    """A configuration whose database holds the user table with user u1 (alice, ops)."""
    path = tmp_path / "config.json"
    write_config(path, pg_cluster, db_name=fresh_db)
    config = json.loads(path.read_text())
    updatedb(path)
    pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES ('u1', 'alice', 'ops')",
                   dbname=fresh_db)
    return path, config


# --- closed standard descriptors ----------------------------------------------------


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_start_with_a_closed_standard_descriptor(closed, service_config, tmp_path):
    path, config = service_config
    port = int(config["listen_addr"].rpartition(":")[2])
    out, err = tmp_path / "stdout", tmp_path / "stderr"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = spawn(["start", "-config", str(path)], closed=[closed], stdout=o, stderr=e)
    try:
        wait_listening(proc, "127.0.0.1", port)
        assert request(port, "/") == (200, INDEX_BODY)
        assert request(port, "/calc?request_id=u1") == (200, FOUND)
        held = os.readlink(f"/proc/{proc.pid}/fd/{closed}")
        if closed != 1:  # wait for the query's access line: it follows the reply
            deadline = time.monotonic() + 10
            while b"/calc?request_id=u1" not in out.read_bytes() and time.monotonic() < deadline:
                time.sleep(0.05)
    finally:
        stop(proc)

    lines = ["应用程序正在初始化...", "应用程序初始化成功",
             f"开始连接数据库 {config['db_addr']}:{config['db_port']}",
             f"开始监听: {config['listen_addr']}", f"找到 u1 的记录: {FLOOR}"]
    # Each process log line once, and nothing else: no access lines, no second copy.
    assert log_messages(open(config["log_path"], "rb").read()) == lines
    assert b"[LIFTPASS]" not in open(config["log_path"], "rb").read()
    if closed != 1:
        assert log_messages(out.read_bytes()) == lines
        assert out.read_bytes().count(b"[LIFTPASS] ") == 2
    if closed != 2:
        assert log_messages(err.read_bytes()) == [WELCOME, "读取配置文件： " + str(path)]
    assert held == "/dev/null"


@pytest.mark.parametrize("closed", [0, 1, 2])
def test_updatedb_with_a_closed_standard_descriptor(closed, tmp_path):
    # A database address that accepts and never answers holds the command while its
    # descriptors are looked at; closing the connection then ends it.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        path = tmp_path / "config.json"
        path.write_text(json.dumps({
            "db_addr": "127.0.0.1", "db_port": silent.getsockname()[1], "db_username": "u",
            "db_password": "p", "db_name": "d", "log_path": str(tmp_path / "never.log")}))
        err = tmp_path / "stderr"
        with open(err, "wb") as e:
            proc = spawn(["updatedb", "-config", str(path)], closed=[closed],
                         stdout=subprocess.DEVNULL, stderr=e)
        try:
            silent.settimeout(60)
            conn, _ = silent.accept()
            with conn:
                held = os.readlink(f"/proc/{proc.pid}/fd/{closed}")
            proc.wait(timeout=60)
        finally:
            stop(proc)
    assert held == "/dev/null"
    assert proc.returncode == 1
    if closed != 2:
        assert log_messages(err.read_bytes())[-1].startswith("更新数据库失败: ")
    assert not (tmp_path / "never.log").exists()


# --- a reader that goes away ------------------------------------------------------------


def test_start_serves_on_after_its_standard_output_reader_goes(service_config, tmp_path):
    path, config = service_config
    port = int(config["listen_addr"].rpartition(":")[2])
    read_end, write_end = os.pipe()
    with open(tmp_path / "stderr", "wb") as e:
        proc = spawn(["start", "-config", str(path)], stdout=write_end, stderr=e)
    os.close(write_end)
    try:
        wait_listening(proc, "127.0.0.1", port)
        assert "开始监听".encode() in os.read(read_end, 65536)
        os.close(read_end)  # `| head -3` has had its lines
        # Each reply is followed by an access line on standard output, which now fails.
        for _ in range(2):
            assert request(port, "/") == (200, INDEX_BODY)
        assert request(port, "/calc?request_id=u1") == (200, FOUND)
        assert request(port, "/") == (200, INDEX_BODY)
        assert proc.poll() is None
    finally:
        stop(proc)
    assert log_messages(open(config["log_path"], "rb").read())[-1] == f"找到 u1 的记录: {FLOOR}"


@pytest.mark.parametrize("args,stream", [
    (["version"], "stdout"),
    (["democonfig"], "stdout"),
    (["updatedb", "-config", "missing.json"], "stderr"),
    # Under start too, until the configuration is read and the log file open.
    (["start", "-config", "missing.json"], "stderr"),
])
def test_other_commands_keep_the_default_for_a_gone_reader(args, stream, tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    proc = subprocess.Popen([BIN, *args], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            **{stream: write_end})
    os.close(write_end)
    assert proc.wait(timeout=60) == -signal.SIGPIPE
