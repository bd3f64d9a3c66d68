"""The packaged program, extracted from the .deb, serving against a throwaway PostgreSQL.

The server runs under strace, so that after the run the system calls, socket families
and written files it used can be held against what the unit allows it.
"""

import grp
import json
import os
import pwd
import re
import time

import pytest

from checked_run import run
from support.client import Client, calc
from support.cluster import Cluster
from support.constants import INDEX_BODY, floor_of, found_body
from support.net import free_port
from support.polling import wait_until
from support.server import Server

USER = ("2001", "Zhao Lei", "B座 3层")
ALLOWED_FAMILIES = {"AF_INET", "AF_INET6", "AF_UNIX"}


@pytest.fixture(scope="module")
def cluster():
    c = Cluster().start()
    yield c
    c.remove()


@pytest.fixture(scope="module")
def server(cluster, package_root, tmp_path_factory):
    """`start` of the extracted program with the shipped configuration, its database
    settings, address and log path pointed at scratch places."""
    workdir = tmp_path_factory.mktemp("smoke")
    binary = package_root / "usr/bin/liftpass"
    config = json.loads((package_root / "etc/liftpass/config.json").read_text())
    config.update(db_addr=cluster.host, db_port=cluster.port, db_username=cluster.user,
                  db_password=cluster.password, db_name=cluster.dbname,
                  listen_addr=f"127.0.0.1:{free_port()}",
                  admin_addr=f"127.0.0.1:{free_port()}",
                  log_path=str(workdir / "log" / "liftpass.log"))
    (workdir / "log").mkdir()
    config_path = workdir / "config.json"
    config_path.write_text(json.dumps(config, ensure_ascii=False))
    run(str(binary), "updatedb", "-config", str(config_path))
    cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                dbname=cluster.dbname)

    # -D keeps the program itself the started process (strace becomes a grandchild),
    # so stopping the server stops the program.
    trace = workdir / "trace.txt"
    s = Server(workdir, config_path, env={**os.environ, "PGCONNECT_TIMEOUT": "10"},
               binary=str(binary), prefix=["strace", "-D", "-f", "-qq", "-o", str(trace)])
    s.trace = trace
    s.wait_listening()
    yield s
    s.stop()


def log_text(server):
    return open(server.config["log_path"], "rb").read().decode()


def test_index_and_floor_query(server):
    assert server.client.request("GET", "/")[0::2] == (200, INDEX_BODY)
    status, _, body = calc(server.client, USER[0])
    assert (status, body) == (200, found_body(floor_of(*USER[1:])))
    assert f"找到 {USER[0]} 的记录: {floor_of(*USER[1:])}\n" in log_text(server)


def test_admin_endpoints(server):
    host, _, port = server.config["admin_addr"].rpartition(":")
    admin = Client(host, int(port))
    assert admin.request("GET", "/live")[0::2] == (200, b"")
    assert admin.request("GET", "/ready")[0::2] == (200, b"")
    status, headers, body = admin.request("GET", "/metrics")
    assert (status, headers["content-type"]) == (200, "text/plain; version=0.0.4; charset=utf-8")
    assert b'liftpass_floor_queries_total{outcome="found"} 1' in body


def test_log_rotation_while_serving(server, package_root, tmp_path):
    log_dir = os.path.dirname(server.config["log_path"])
    shipped = (package_root / "etc/logrotate.d/liftpass").read_text()
    # The same rules, for the scratch log directory and the account running the test, and
    # a postrotate that sends the hangup the units' reload sends.
    account = f"{pwd.getpwuid(os.getuid()).pw_name} {grp.getgrgid(os.getgid()).gr_name}"
    conf = shipped.replace("/var/log/liftpass/", log_dir + "/").replace(
        "liftpass liftpass", account)
    conf = re.sub(r"postrotate\n.*?endscript",
                  f"postrotate\n        kill -HUP {server.proc.pid}\n    endscript", conf,
                  flags=re.S)
    assert conf.count(log_dir) == 1 and conf.count(account) == 2
    (tmp_path / "liftpass").write_text(conf)
    state = str(tmp_path / "state")

    dry = run("logrotate", "-d", "-s", state, str(tmp_path / "liftpass"))
    assert "error" not in (dry.stdout + dry.stderr).lower(), dry.stdout + dry.stderr

    before = log_text(server)
    run("logrotate", "-f", "-s", state, str(tmp_path / "liftpass"))
    # The hangup's lines go to the new file, which the rotation created; the old one is
    # renamed whole.
    wait_until(lambda: "配置已重新加载" in log_text(server), "the reload")
    assert open(os.path.join(log_dir, "liftpass.log.1"), encoding="utf-8").read() == before
    assert calc(server.client, USER[0])[0] == 200
    after = log_text(server)
    assert re.fullmatch(r"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n){3}", after), after
    assert after.endswith(f"找到 {USER[0]} 的记录: {floor_of(*USER[1:])}\n"), after
    assert oct(os.stat(server.config["log_path"]).st_mode & 0o777) == "0o640"


def syscall_groups():
    """systemd's named system call groups: {"@name": [members, "@nested", ...]}."""
    groups, current = {}, None
    for line in run("systemd-analyze", "syscall-filter", "--no-pager").stdout.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith("    ") and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(groups, name):
    calls = set()
    for member in groups[name]:
        calls |= expand(groups, member) if member.startswith("@") else {member}
    return calls


def finished_trace(server):
    server.stop()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        text = server.trace.read_text(errors="replace")
        if "+++ killed by SIGKILL +++" in text:
            return text.splitlines()
        time.sleep(0.1)
    raise AssertionError("strace did not finish")


# Runs last: it stops the server to read the whole trace.
def test_system_calls_sockets_and_writes_fit_the_unit(server):
    lines = finished_trace(server)
    groups = syscall_groups()
    # SystemCallFilter=@system-service, then ~@privileged @resources.
    allowed = ((expand(groups, "@system-service") | expand(groups, "@default"))
               - expand(groups, "@privileged") - expand(groups, "@resources"))
    used = {m.group(1) for m in map(re.compile(r"^\d+ +([a-z0-9_]+)\(").match, lines) if m}
    assert {"execve", "socket", "bind", "listen", "connect"} <= used
    assert used - allowed == set()

    families = set(re.findall(r"\bsocket(?:pair)?\((AF_\w+)", "\n".join(lines)))
    assert "AF_INET" in families and families <= ALLOWED_FAMILIES

    # ProtectSystem=strict: only the log file may be written.
    written = set()
    for m in re.finditer(r'\bopen(?:at)?\((?:\w+, )?"([^"]*)", ([A-Z_|]+)', "\n".join(lines)):
        if re.search(r"O_WRONLY|O_RDWR|O_CREAT", m.group(2)):
            written.add(m.group(1))
    assert written == {server.config["log_path"]}
