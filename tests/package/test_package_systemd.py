"""The package under a real systemd: installed with apt into a booted Debian 12 container,
run by its units with their sandboxing enforced, supervised, and purged.

The tests run in order on one container: start, confinement, rotation, reloads, a restart,
a kill -9, the watchdog, two instances of the template, the journal, stop and purge.
"""

import concurrent.futures
import json
import os
import re
import secrets
import subprocess
import sys
import time

import pytest

from checked_run import run
from nspawn_machine import Machine
from support.constants import INDEX_TEXT, floor_of, found_body
from support.polling import wait_until
from systemd_rootfs import cached_rootfs, deb_dependencies

pytestmark = pytest.mark.skipif(os.geteuid() != 0,
                                reason="booting a container with systemd-nspawn needs root")

USER = ("2001", "Zhao Lei", "B座 3层")
PORT, ADMIN_PORT = 7000, 9100  # the shipped configuration's
# Two instances of the template, each with its own ports and log file.
INSTANCES = {"site-a": (7001, 9101), "site-b": (7002, 9102)}
# What systemd or the kernel writes when a system call is refused or a process is killed
# for making one; the program's own failure texts would carry the errno texts.
DENIED = re.compile(r"SIGSYS|status=31/SYS|Bad system call|Operation not permitted|"
                    r"Permission denied|Read-only file system")


def rootfs_cache_dir(build_dir):
    """Where the root file system is kept between runs: LIFTPASS_ROOTFS_CACHE when set, else
    the machine's cache folder when we may write there, so that fresh clones on the same
    machine (CI's among them) reuse it; the build tree otherwise. The tarball's name carries
    the digest of what went into it, so a shared cache never hands out a stale one."""
    if os.environ.get("LIFTPASS_ROOTFS_CACHE"):
        return os.environ["LIFTPASS_ROOTFS_CACHE"]
    shared = "/var/cache/liftpass-tests/systemd-rootfs"
    if os.access("/var/cache", os.W_OK):
        return shared
    return os.path.join(build_dir, "systemd-rootfs")


@pytest.fixture(scope="module")
def machine(deb, tmp_path_factory):
    build_dir = os.environ["LIFTPASS_BUILD_DIR"]
    started = time.monotonic()
    tarball = cached_rootfs(rootfs_cache_dir(build_dir), deb_dependencies(deb))
    print(f"root file system ready in {time.monotonic() - started:.1f} s: {tarball}")
    m = Machine(tmp_path_factory.mktemp("machine"), f"liftpass-test-{os.getpid()}")
    try:
        started = time.monotonic()
        m.boot(tarball)
        print(f"booted in {time.monotonic() - started:.1f} s")
        yield m
    finally:
        strays = m.stop()
    # A clean shutdown leaves nothing behind: no process, no cgroup.
    assert strays == []
    assert not [c for c in m.cgroups if c.exists()]


@pytest.fixture(scope="module")
def service(machine, deb):
    """The package installed with apt, and the database of its configuration made in
    the container's own PostgreSQL as docs/deployment.md tells an operator."""
    (machine.path("/root") / deb.name).write_bytes(deb.read_bytes())
    machine.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
                f"/root/{deb.name}")
    password = secrets.token_hex(12)
    psql(machine, "postgres", f"CREATE ROLE liftpass LOGIN PASSWORD '{password}'",
         "CREATE DATABASE liftpass OWNER liftpass")
    config_path = machine.path("/etc/liftpass/config.json")
    config = json.loads(config_path.read_text())
    config["db_password"] = password
    # Written in place: the file keeps the owner and mode postinst gave it.
    config_path.write_text(json.dumps(config, ensure_ascii=False, indent=4))
    machine.run("liftpass", "updatedb", "-config", "/etc/liftpass/config.json")
    psql(machine, "liftpass", "INSERT INTO user_infos (id, name, user_data) VALUES "
         f"('{USER[0]}', '{USER[1]}', '{USER[2]}')")
    return machine


def psql(machine, dbname, *statements):
    args = [a for s in statements for a in ("-c", s)]
    machine.run("runuser", "-u", "postgres", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1",
                "-d", dbname, *args)


def get(machine, port, path):
    """(status, body) of a GET inside the container."""
    out = machine.run("curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}",
                      f"http://127.0.0.1:{port}{path}").stdout
    body, _, status = out.rpartition("\n")
    return int(status), body


def show(machine, unit, *properties):
    out = machine.run("systemctl", "show", unit, "-p", ",".join(properties)).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def assert_serves(machine, port, admin_port, floor_query=True):
    """The answers of the service and its admin listener, asked at once: no waiting for
    the service to come up. A floor query waits up to four seconds at the gate, so after
    a restart the index and the database round trip of /ready show that it serves."""
    assert get(machine, port, "/") == (200, INDEX_TEXT)
    assert get(machine, admin_port, "/live") == (200, "")
    assert get(machine, admin_port, "/ready") == (200, "")
    if floor_query:
        assert get(machine, port, f"/calc?request_id={USER[0]}") == (
            200, found_body(floor_of(*USER[1:])).decode())
        status, metrics = get(machine, admin_port, "/metrics")
        assert status == 200
        assert 'liftpass_floor_queries_total{outcome="found"} 1' in metrics


def test_start_returns_once_the_service_serves(service):
    service.run("systemctl", "start", "liftpass")
    assert show(service, "liftpass", "ActiveState", "SubState", "Type") == {
        "ActiveState": "active", "SubState": "running", "Type": "notify"}
    assert_serves(service, PORT, ADMIN_PORT)


def confinement(machine, unit):
    pid = show(machine, unit, "MainPID")["MainPID"]
    status = machine.path(f"/proc/{pid}/status").read_text()
    fields = dict(re.findall(r"^(\w+):\s*(.*)$", status, re.M))
    uid = machine.run("id", "-u", "liftpass").stdout.strip()
    return (fields["Uid"].split(), fields["NoNewPrivs"], fields["Seccomp"], fields["CapBnd"],
            fields["CapEff"]) == ([uid] * 4, "1", "2", "0" * 16, "0" * 16)


def test_service_runs_confined(service):
    assert confinement(service, "liftpass")


def test_rotation_with_the_shipped_rules(service):
    log = service.path("/var/log/liftpass/liftpass.log")
    before = log.read_text()
    assert "开始监听: 127.0.0.1:7000" in before
    pid = show(service, "liftpass", "MainPID")["MainPID"]
    service.run("logrotate", "-f", "/etc/logrotate.d/liftpass")
    # Renamed whole; the postrotate reload made the service open a new file at the path.
    assert service.path("/var/log/liftpass/liftpass.log.1").read_text() == before
    wait_until(lambda: "配置已重新加载" in log.read_text(), "the reload's line")
    assert get(service, PORT, f"/calc?request_id={USER[0]}")[0] == 200
    after = log.read_text()
    assert re.fullmatch(rf"(\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n){{3}}", after), after
    assert after.endswith(f"找到 {USER[0]} 的记录: {floor_of(*USER[1:])}\n")
    assert service.run("stat", "-c", "%U %a", "/var/log/liftpass/liftpass.log").stdout == (
        "liftpass 640\n")
    assert show(service, "liftpass", "MainPID")["MainPID"] == pid


def edit_config(machine, path="/etc/liftpass/config.json", **fields):
    config_path = machine.path(path)
    config = json.loads(config_path.read_text())
    config.update(fields)
    # Written in place: the file keeps the owner and mode postinst gave it.
    config_path.write_text(json.dumps(config, ensure_ascii=False, indent=4))


def reloads(machine, result):
    status, text = get(machine, ADMIN_PORT, "/metrics")
    assert status == 200
    found = re.search(rf'^liftpass_config_reloads_total{{result="{result}"}} (\S+)$', text, re.M)
    return float(found.group(1))


def reload_done(machine, count):
    """Waits until `count` reloads have succeeded: systemctl reload returns once the signal
    is sent."""
    wait_until(lambda: reloads(machine, "success") >= count, "the reload")


def test_reload_under_load_loses_nothing(service):
    """systemctl reload, and a rotation that reloads, under a steady load: the same process
    answers every request right."""
    pid = show(service, "liftpass", "MainPID")["MainPID"]
    done = reloads(service, "success")

    def reload_twice():
        service.run("systemctl", "reload", "liftpass")
        time.sleep(3)
        service.run("logrotate", "-f", "/etc/logrotate.d/liftpass")
        time.sleep(3)
        service.run("systemctl", "reload", "liftpass")

    counts = loaded(service, reload_twice, seconds=20)
    assert lost_none(counts), json.dumps(counts)
    reload_done(service, done + 3)
    assert show(service, "liftpass", "MainPID", "NRestarts") == {"MainPID": pid, "NRestarts": "0"}


def test_a_lowered_gate_limit_is_in_force_at_once(service):
    """The runbook's stop-gap for a backlog: one edit and one reload. The queries already
    waiting are answered; the next one predicted to wait longer is turned away at once."""
    waiting = [subprocess.Popen(
        ["nsenter", "-t", str(service.leader), "-n", "--", "curl", "-sS", "--max-time", "60",
         "-o", "/dev/null", "-w", "%{http_code}", f"http://127.0.0.1:{PORT}/calc?request_id={USER[0]}"],
        stdout=subprocess.PIPE, text=True) for _ in range(3)]
    wait_until(lambda: re.search(r"^liftpass_gate_waiting 3$", get(service, ADMIN_PORT, "/metrics")[1],
                                 re.M), "three queries at the gate")
    done = reloads(service, "success")
    edit_config(service, gate_max_wait_seconds=4)
    try:
        service.run("systemctl", "reload", "liftpass")
        reload_done(service, done + 1)
        began = time.monotonic()
        status, body = get(service, PORT, f"/calc?request_id={USER[0]}")
        assert (status, json.loads(body)["message"]) == (503, "服务器繁忙，请稍后再试")
        assert time.monotonic() - began < 3
        assert [p.communicate(timeout=60)[0] for p in waiting] == ["200"] * 3
        journal = service.run("journalctl", "-u", "liftpass", "--no-pager", "-o", "cat").stdout
        assert "配置已重新加载: gate_max_wait_seconds 40 -> 4" in journal
    finally:
        edit_config(service, gate_max_wait_seconds=40)
        service.run("systemctl", "reload", "liftpass")
        reload_done(service, done + 2)


def test_restart_serves_again(service):
    before = show(service, "liftpass", "MainPID")["MainPID"]
    service.run("systemctl", "restart", "liftpass")
    assert show(service, "liftpass", "MainPID")["MainPID"] != before
    assert_serves(service, PORT, ADMIN_PORT, floor_query=False)


def restarted(machine, unit, old_pid, restarts):
    state = show(machine, unit, "ActiveState", "MainPID", "NRestarts")
    return state if state == {"ActiveState": "active", "MainPID": state["MainPID"],
                              "NRestarts": str(restarts)} and state["MainPID"] != old_pid else None


def test_killed_service_is_restarted(service):
    pid = show(service, "liftpass", "MainPID")["MainPID"]
    service.kill(pid, "KILL")
    wait_until(lambda: restarted(service, "liftpass", pid, 1), "the restart after kill -9")
    assert_serves(service, PORT, ADMIN_PORT, floor_query=False)


def seconds(timespan):
    """A systemd time span such as "10s" or "1min 30s", in seconds."""
    units = {"min": 60, "s": 1, "ms": 0.001}
    return sum(float(n) * units[u] for n, u in re.findall(r"(\d+)(min|ms|s)", timespan))


def test_watchdog_restarts_a_loop_that_stopped(service):
    unit = show(service, "liftpass", "WatchdogUSec", "RestartUSec", "MainPID")
    watchdog, restart_delay = seconds(unit["WatchdogUSec"]), seconds(unit["RestartUSec"])
    assert watchdog > 0
    stopped = time.monotonic()
    service.kill(unit["MainPID"], "STOP")
    wait_until(lambda: restarted(service, "liftpass", unit["MainPID"], 2),
               "the watchdog's restart", timeout=120)
    elapsed = time.monotonic() - stopped
    print(f"watchdog {watchdog:g} s, restart delay {restart_delay:g} s: "
          f"serving again {elapsed:.1f} s after SIGSTOP")
    # The last ping came before the stop, so the watchdog ends the process at most its
    # interval later; then the restart delay and a start-up (ballast, database, listeners),
    # given ample time on a busy machine.
    assert elapsed < watchdog + restart_delay + 10
    journal = service.run("journalctl", "-u", "liftpass", "--no-pager", "-o", "cat").stdout
    assert "liftpass.service: Watchdog timeout" in journal
    assert_serves(service, PORT, ADMIN_PORT, floor_query=False)


def load_process(machine, *options, stdin=None):
    """support.steady_load from inside the container's network, sending GET / and floor
    queries to the service."""
    return subprocess.Popen(
        ["nsenter", "-t", str(machine.leader), "-n", "--", sys.executable, "-m",
         "support.steady_load", "127.0.0.1", str(PORT), USER[0],
         found_body(floor_of(*USER[1:])).decode(), INDEX_TEXT, *options],
        stdin=stdin, stdout=subprocess.PIPE, text=True, env=os.environ)


# The steady load's clients, half of them sending floor queries one at a time.
LOAD_CLIENTS = 4


def loaded(machine, action, clients=LOAD_CLIENTS, seconds=40, burst_clients=8):
    """Runs `action` while `clients` send GET / and floor queries for `seconds` from inside
    the container's network; returns the load's counts (support.steady_load) with, as
    "burst", those of `burst_clients` more that send GET / back to back from just before
    `action` until just after it, so that connections wait to be accepted whenever the
    action stops the service."""
    load = load_process(machine, "--clients", str(clients), "--seconds", str(seconds))
    time.sleep(seconds / 4)
    burst = load_process(machine, "--clients", str(burst_clients), "--index-only",
                         "--until-input-ends", "--seconds", str(seconds * 4),
                         stdin=subprocess.PIPE)
    time.sleep(0.5)
    try:
        action()
        time.sleep(1)
    except BaseException:
        for process in (burst, load):
            process.kill()
            process.wait()
        raise
    # The end of its input stops the burst.
    burst_out, _ = burst.communicate("", timeout=seconds + 120)
    out, _ = load.communicate(timeout=seconds + 120)
    assert load.returncode == 0 and burst.returncode == 0
    counts, burst_counts = json.loads(out), json.loads(burst_out)
    counts["burst"] = burst_counts
    print(counts)
    return counts


def lost_none(counts):
    """Whether every request of the load and of its burst got its right answer."""
    kinds = ("refused", "reset", "timeout", "status", "body")
    return all(c[k] == 0 for c in (counts, counts["burst"]) for k in kinds) and all(
        c["ok"] == c["sent"] > 0 for c in (counts, counts["burst"]))


def last_drain(machine):
    """(queries answered, queries turned away) of the last drain the service's log tells of."""
    log = machine.path("/var/log/liftpass/liftpass.log").read_text()
    ends = re.findall(r"停止服务: 答复 (\d+) 个查询，拒绝 (\d+) 个", log)
    assert ends, "no drain ended in the log"
    return tuple(map(int, ends[-1]))


def restart_behind(machine, unit, pause=0.3):
    """A restart that finds the service behind: its loop stands still a moment (SIGSTOP)
    while connections come, so that when it runs again one accept is done and waits to be
    handled as the stop's signal arrives (systemd sends SIGCONT after SIGTERM)."""
    pid = show(machine, unit, "MainPID")["MainPID"]
    machine.kill(pid, "STOP")
    try:
        time.sleep(pause)
        machine.run("systemctl", "restart", unit)
    finally:
        # Only if the restart failed is it still there and stopped.
        machine.run("bash", "-c", f"kill -CONT {pid} 2>/dev/null", check=False)


def serving_program(machine, unit):
    """(MainPID, whether its program file is the installed one)."""
    pid = show(machine, unit, "MainPID")["MainPID"]
    exe = os.readlink(machine.path(f"/proc/{pid}/exe"))
    return pid, not exe.endswith(" (deleted)")


def test_restart_and_upgrade_under_load_lose_no_answer(service, deb, tmp_path):
    """With the socket unit and the packaged drain, a restart and an upgrade (which
    restarts onto the new program) under a steady load and a burst of connections: no
    refused connection, no reset, no answer but 200 with the right body. The restart
    comes while connections wait to be accepted: the old process must stop accepting
    even when an accept has already completed, and leave them to the next."""
    # The port is the service's while it binds it itself: the socket takes it over.
    service.run("systemctl", "stop", "liftpass")
    service.run("systemctl", "enable", "--now", "liftpass.socket")
    service.run("systemctl", "start", "liftpass")
    assert_serves(service, PORT, ADMIN_PORT, floor_query=False)

    pid, _ = serving_program(service, "liftpass")
    counts = loaded(service, lambda: restart_behind(service, "liftpass"))
    assert lost_none(counts), json.dumps(counts)
    # A drain that stops accepting answers at most one query of each floor client: the
    # one it had sent, or the one on the connection accepted as the stop came. One that
    # goes on accepting takes their next queries too, until its grace runs out.
    floor_clients = LOAD_CLIENTS // 2
    answered, turned_away = last_drain(service)
    assert answered <= floor_clients and turned_away == 0
    assert serving_program(service, "liftpass")[0] != pid

    # A newer build of the package: the same files under a higher version.
    tree = tmp_path / "newer"
    run("dpkg-deb", "-R", str(deb), str(tree))
    control = tree / "DEBIAN/control"
    version = re.search(r"^Version: (.*)$", control.read_text(), re.M).group(1)
    control.write_text(control.read_text().replace(f"Version: {version}",
                                                   f"Version: {version}+1"))
    newer = service.path("/root") / "liftpass-newer.deb"
    run("dpkg-deb", "-b", str(tree), str(newer))
    pid, _ = serving_program(service, "liftpass")
    counts = loaded(service, lambda: service.run(
        "env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
        "/root/liftpass-newer.deb", timeout=300))
    assert lost_none(counts), json.dumps(counts)
    answered, turned_away = last_drain(service)
    assert answered <= floor_clients and turned_away == 0
    # The running process is the new program, not the old one with its file deleted.
    new_pid, current = serving_program(service, "liftpass")
    assert new_pid != pid and current
    assert service.run("dpkg-query", "-W", "-f=${Version}", "liftpass").stdout == f"{version}+1"
    log = service.path("/var/log/liftpass/liftpass.log").read_text()
    assert "停止服务: 答复" in log and "拒绝 0 个" in log
    service.run("systemctl", "stop", "liftpass")
    service.run("systemctl", "disable", "--now", "liftpass.socket")
    service.run("systemctl", "start", "liftpass")


def test_two_template_instances_side_by_side(service):
    # One ballast less while the instances run.
    service.run("systemctl", "stop", "liftpass")
    shipped = json.loads(service.path("/etc/liftpass/config.json").read_text())
    for name, (port, admin_port) in INSTANCES.items():
        config = dict(shipped, listen_addr=f"127.0.0.1:{port}",
                      admin_addr=f"127.0.0.1:{admin_port}",
                      log_path=f"/var/log/liftpass/{name}.log")
        service.path(f"/etc/liftpass/{name}.json").write_text(json.dumps(config))
        service.run("chgrp", "liftpass", f"/etc/liftpass/{name}.json")
        service.run("chmod", "0640", f"/etc/liftpass/{name}.json")
    units = [f"liftpass@{name}" for name in INSTANCES]
    service.run("systemctl", "start", *units)
    # Each instance has its own gate: their floor queries wait side by side.
    with concurrent.futures.ThreadPoolExecutor() as pool:
        for done in [pool.submit(assert_serves, service, *ports) for ports in INSTANCES.values()]:
            done.result()
    for name, (port, admin_port) in INSTANCES.items():
        assert confinement(service, f"liftpass@{name}")
        log = service.path(f"/var/log/liftpass/{name}.log").read_text()
        assert f"开始监听: 127.0.0.1:{port}" in log
        assert f"找到 {USER[0]} 的记录" in log
    pids = {show(service, u, "MainPID")["MainPID"] for u in units}
    assert len(pids) == 2
    assert len(service.processes_named("liftpass")) == 2

    # A third on site-a's port never gets ready: its start fails, and says why.
    clash = json.loads(service.path("/etc/liftpass/site-a.json").read_text())
    clash["log_path"] = "/var/log/liftpass/clash.log"
    service.path("/etc/liftpass/clash.json").write_text(json.dumps(clash))
    service.run("chgrp", "liftpass", "/etc/liftpass/clash.json")
    assert service.run("systemctl", "start", "liftpass@clash", check=False).returncode != 0
    assert show(service, "liftpass@clash", "Result")["Result"] == "exit-code"
    service.run("systemctl", "stop", "liftpass@clash")
    assert "监听端口失败" in service.path("/var/log/liftpass/clash.log").read_text()


def test_journal_shows_no_refused_system_call(service):
    journal = service.run("journalctl", "--no-pager", "-o", "cat", "-u", "liftpass",
                          "-u", "liftpass@*").stdout
    # The whole run is there: the service's start, its restart, the restarts after kill -9
    # and after the watchdog, the four starts around the socket unit (onto it, a restart
    # under load, the upgrade's, and off it), and the instances' starts.
    assert journal.count("开始监听管理接口") == 8 + len(INSTANCES)
    assert DENIED.findall(journal) == []


def test_stop_and_purge_leave_what_the_readme_says(service):
    units = ["liftpass"] + [f"liftpass@{name}" for name in INSTANCES]
    service.run("systemctl", "enable", "liftpass", "liftpass@site-a")
    service.path("/etc/liftpass/pgpass").write_text("*:*:*:liftpass:secret\n")
    service.run("systemctl", "stop", *units)
    for unit in units:
        assert show(service, unit, "ActiveState")["ActiveState"] == "inactive"
    assert service.processes_named("liftpass") == []

    service.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-q",
                "liftpass")
    for gone in ["/usr/bin/liftpass", "/lib/systemd/system/liftpass.service",
                 "/lib/systemd/system/liftpass@.service", "/etc/liftpass", "/var/log/liftpass",
                 "/etc/logrotate.d/liftpass",
                 "/etc/systemd/system/multi-user.target.wants/liftpass.service",
                 "/etc/systemd/system/multi-user.target.wants/liftpass@site-a.service"]:
        assert not os.path.lexists(service.path(gone)), gone
    # The account stays, so files it still owns elsewhere keep a known owner.
    assert service.run("getent", "passwd", "liftpass").stdout.startswith("liftpass:")
