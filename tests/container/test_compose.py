"""packaging/compose.yaml under podman-compose, as a stack of its own (its own project name
and free ports): both services come up with their health checks, the service answers from
the database the stack made, and `down -t 50` lets a query waiting at the gate be answered
before the program ends normally."""

import concurrent.futures
import json
import os
import subprocess

import pytest

from container_support import REPO, limit_values, podman
from support.client import Client, calc
from support.constants import NO_RECORD_BODY
from support.metrics import samples
from support.net import free_port
from support.polling import wait_until


@pytest.fixture
def stack(image, postgres_image):
    """(compose command, clients of the main and admin ports, project name); taken down with
    its volume afterwards."""
    project = f"liftpass-compose-{os.getpid()}"
    port, admin_port = free_port(), free_port()
    nofile, nproc = limit_values()
    env = dict(os.environ, LIFTPASS_IMAGE=image, LIFTPASS_POSTGRES_IMAGE=postgres_image,
               LIFTPASS_PORT=str(port), LIFTPASS_ADMIN_PORT=str(admin_port),
               LIFTPASS_NOFILE=str(nofile), LIFTPASS_NPROC=str(nproc))

    def compose(*args, timeout=300):
        result = subprocess.run(["podman-compose", "-p", project, "-f",
                                 str(REPO / "packaging" / "compose.yaml"), *args],
                                env=env, capture_output=True, text=True, timeout=timeout)
        assert result.returncode == 0, f"podman-compose {args}:\n{result.stdout}{result.stderr}"
        return result

    try:
        compose("up", "-d")
        yield compose, Client("127.0.0.1", port), Client("127.0.0.1", admin_port), project
    finally:
        subprocess.run(["podman-compose", "-p", project, "-f",
                        str(REPO / "packaging" / "compose.yaml"), "down", "-v", "-t", "0"],
                       env=env, capture_output=True, timeout=300)
        podman("volume", "rm", "--force", f"{project}_db", check=False)
        podman("network", "rm", "--force", f"{project}_default", check=False)


def test_compose_stack_serves_checks_its_health_and_drains_on_down(stack):
    compose, main, admin, project = stack
    service, database = f"{project}_liftpass_1", f"{project}_postgres_1"

    def ready():
        try:
            return admin.request("GET", "/ready", timeout=5)[0] == 200
        except OSError:
            return False

    # The service may start before the database accepts connections: it is started again
    # until updatedb succeeds.
    wait_until(ready, "the compose stack's /ready", timeout=120)
    assert calc(main, "nobody")[0::2] == (200, NO_RECORD_BODY), "the table updatedb made"

    for name, probe in ((service, "/live"), (database, "pg_isready")):
        configured = json.loads(podman("inspect", name).stdout)[0]["Config"]["Healthcheck"]
        assert probe in " ".join(configured["Test"]), configured
        # Run by hand: without systemd on the host no timer runs it.
        check = podman("healthcheck", "run", name, check=False)
        assert check.returncode == 0, check.stdout + check.stderr

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        waiting = pool.submit(calc, main, "nobody")
        wait_until(lambda: samples(admin.request("GET", "/metrics", timeout=10)[2].decode())
                   ["liftpass_gate_waiting"] == 1, "a query at the gate")
        compose("stop", "-t", "50")
        assert waiting.result(timeout=60)[0::2] == (200, NO_RECORD_BODY)
    state = json.loads(podman("inspect", service).stdout)[0]["State"]
    assert state["ExitCode"] == 0, state
    assert "停止服务: 答复 1 个查询，拒绝 0 个" in podman("logs", service).stdout
