"""The container image of packaging/Containerfile, built by scripts/container with podman
from the .deb of this build, and run against a throwaway PostgreSQL cluster on the host.

The container shares the host's network (the simplest way to reach the cluster on
127.0.0.1), runs with a read-only root file system and the configuration mounted as a
file, as docs/deployment.md tells operators to. The base image debian:bookworm-slim is made
locally once when podman's storage lacks it, since no image registry is reachable here.
"""

import concurrent.futures
import json
import os
import pathlib
import time

import pytest

from container_support import REPO, limits, podman
from support.client import Client, calc
from support.config import write_config
from support.constants import INDEX_BODY, floor_of, found_body
from support.net import free_port
from support.polling import wait_until

CONFIG_IN_IMAGE = "/etc/liftpass/config.json"
SERVICE_GID = 999  # the group of the image's account liftpass
USER = ("2001", "Zhao Lei", "B座 3层")
STOP_GRACE = 30  # seconds podman stop would wait before it kills


@pytest.fixture(scope="module")
def container(image, pg_cluster, tmp_path_factory):
    """The image started with a configuration for the cluster mounted read-only: the table
    made by the image's own `updatedb`, one user in it. Yields the container's name with
    clients of the main and admin ports; removed afterwards, whatever happened."""
    port, admin_port = free_port(), free_port()
    config = write_config(tmp_path_factory.mktemp("container") / "config.json", pg_cluster,
                          listen_addr=f"127.0.0.1:{port}", admin_addr=f"127.0.0.1:{admin_port}",
                          log_path="/dev/null")
    # As docs/deployment.md asks: readable by the service's group, not by everyone.
    if os.geteuid() == 0:
        os.chown(config, 0, SERVICE_GID)
        config.chmod(0o640)
    else:
        config.chmod(0o644)

    common = ["--network", "host", "--read-only", *limits(),
              "--volume", f"{config}:{CONFIG_IN_IMAGE}:ro"]
    podman("run", "--rm", *common, image, "updatedb", "-config", CONFIG_IN_IMAGE)
    pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                   dbname=pg_cluster.dbname)

    name = f"liftpass-test-{os.getpid()}"
    # No health check timer (that needs systemd); `podman healthcheck run` runs it by hand.
    podman("run", "--detach", "--name", name, *common, "--health-interval", "disable",
           "--env", f"LIFTPASS_ADMIN_PORT={admin_port}", image)
    try:
        main, admin = Client("127.0.0.1", port), Client("127.0.0.1", admin_port)

        def answers():
            try:
                return admin.request("GET", "/live", timeout=5)[0] == 200
            except OSError:
                assert podman("inspect", "--format", "{{.State.Running}}", name).stdout.strip() \
                    == "true", podman("logs", name, check=False).stderr
                return False

        wait_until(answers, "the container's admin listener", timeout=120)
        yield name, main, admin
    finally:
        podman("rm", "--force", "--time", "0", name, check=False)


def test_serves_the_index_and_floor_queries(container):
    _, main, _ = container
    status, _, body = main.request("GET", "/")
    assert (status, body) == (200, INDEX_BODY)
    status, _, body = calc(main, USER[0])
    assert (status, body) == (200, found_body(floor_of(USER[1], USER[2])))


def test_admin_listener_and_health_check(container):
    name, _, admin = container
    status, _, _ = admin.request("GET", "/live")
    assert status == 200
    # The image's HEALTHCHECK command, on the port named by LIFTPASS_ADMIN_PORT.
    check = podman("healthcheck", "run", name, check=False)
    assert check.returncode == 0, check.stdout + check.stderr


def test_runs_as_liftpass_on_a_read_only_root_with_logs_on_standard_output(container):
    name, main, _ = container
    info = json.loads(podman("inspect", name).stdout)[0]
    assert info["Config"]["User"] == "liftpass"
    assert info["HostConfig"]["ReadonlyRootfs"] is True
    # tini and the program under it, both as liftpass.
    users = [line.split()[0] for line in podman("top", name, "user").stdout.splitlines()[1:]]
    assert users == ["liftpass", "liftpass"]

    calc(main, USER[0])
    floor = floor_of(USER[1], USER[2])

    def logged():
        out = podman("logs", name).stdout
        return f"找到 {USER[0]} 的记录: {floor}" in out and "[LIFTPASS]" in out and out
    out = wait_until(logged, "the query's process log and access lines in podman logs")
    assert "开始监听: 127.0.0.1:" in out


def test_image_carries_the_packaged_protections(image):
    """The image's configuration has the HTTP and database time-outs of the package's, and
    its environment the unit's PGCONNECT_TIMEOUT."""
    env = json.loads(podman("image", "inspect", image).stdout)[0]["Config"]["Env"]
    assert "PGCONNECT_TIMEOUT=10" in env
    shipped = json.loads(podman("run", "--rm", *limits(), "--entrypoint", "cat", image,
                                CONFIG_IN_IMAGE).stdout)
    unit = json.loads((REPO / "packaging/config.json").read_text())
    keys = ["header_timeout_seconds", "idle_timeout_seconds", "body_timeout_seconds",
            "db_timeout_seconds"]
    assert {k: shipped.get(k) for k in keys} == {k: unit[k] for k in keys}
    assert all(unit[k] > 0 for k in keys)


def test_stop_ends_the_program_at_once_and_leaves_no_process(container):
    name, _, _ = container
    pids = [int(p) for p in podman("top", name, "hpid").stdout.split()[1:]]
    assert len(pids) == 2  # tini and the program
    started = time.time()
    podman("stop", "--time", str(STOP_GRACE), name)
    state = json.loads(podman("inspect", name).stdout)[0]["State"]
    finished = int(podman("inspect", "--format", "{{.State.FinishedAt.UnixNano}}", name)
                   .stdout) / 1e9
    # 143: the program ended on the SIGTERM that tini passed on; a container that sat out
    # the grace period would end with SIGKILL (137) after STOP_GRACE seconds.
    assert state["ExitCode"] == 143
    assert finished - started < 1.0
    left = [pid for pid in pids if pathlib.Path(f"/proc/{pid}").exists()]
    assert left == []


def test_stop_with_a_longer_time_out_than_the_grace_drains(image, pg_cluster, tmp_path):
    """With shutdown_grace_seconds (the image's own configuration sets 30), `podman stop -t`
    longer than the drain may take: the queries waiting at the gate are answered, the program ends
    with status 0 well before the time-out."""
    port, admin_port = free_port(), free_port()
    config = write_config(tmp_path / "config.json", pg_cluster, listen_addr=f"127.0.0.1:{port}",
                          admin_addr=f"127.0.0.1:{admin_port}", log_path="/dev/null",
                          shutdown_grace_seconds=30)
    if os.geteuid() == 0:
        os.chown(config, 0, SERVICE_GID)
        config.chmod(0o640)
    else:
        config.chmod(0o644)
    name = f"liftpass-test-drain-{os.getpid()}"
    podman("run", "--detach", "--name", name, "--network", "host", "--read-only", *limits(),
           "--volume", f"{config}:{CONFIG_IN_IMAGE}:ro", "--health-interval", "disable", image)
    try:
        main, admin = Client("127.0.0.1", port), Client("127.0.0.1", admin_port)

        def answers():
            try:
                return admin.request("GET", "/live", timeout=5)[0] == 200
            except OSError:
                return False

        wait_until(answers, "the container's admin listener", timeout=120)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            futures = [pool.submit(calc, main, USER[0]) for _ in range(2)]
            wait_until(lambda: established(port) == 2, "two queries at the gate")
            started = time.time()
            podman("stop", "--time", "50", name)
            replies = [f.result(timeout=60) for f in futures]
        assert [r[0:3:2] for r in replies] == [(200, found_body(floor_of(USER[1], USER[2])))] * 2
        state = json.loads(podman("inspect", name).stdout)[0]["State"]
        assert state["ExitCode"] == 0
        assert time.time() - started < 30
        assert "停止服务: 答复 2 个查询，拒绝 0 个" in podman("logs", name).stdout
    finally:
        podman("rm", "--force", "--time", "0", name, check=False)


def established(port):
    """How many TCP connections to local `port` on 127.0.0.1 are established (IPv4)."""
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, _, state = line.split()[1:4]
            if state == "01" and local == f"0100007F:{port:04X}":
                count += 1
    return count
