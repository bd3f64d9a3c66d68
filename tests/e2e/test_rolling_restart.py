"""Two instances behind nginx, configured as docs/deployment.md shows, with the drain on:
one is restarted (SIGTERM, then started again on its port) under a steady load of GET / and
floor queries, and the clients lose no answer: the draining instance answers what it has
read, nginx sends what it refuses to the other one."""

import concurrent.futures
import signal
import time

import pytest

from support.balancer import Balancer
from support.config import write_config
from support.constants import INDEX_BODY, floor_of, found_body
from support.fixtures import own_cluster
from support.server import Server
from support.steady_load import run as steady_load

USER = ("r1", "用户一", "3号楼")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with own_cluster([USER], tmp_path_factory.mktemp("updatedb")) as c:
        yield c


def test_restarting_one_instance_under_load_loses_no_answer(cluster, tmp_path):
    instances, configs = [], []
    balancer = None
    try:
        for n in range(2):
            workdir = tmp_path / f"instance{n}"
            workdir.mkdir()
            configs.append(write_config(workdir / "config.json", cluster,
                                        shutdown_grace_seconds=30))
            instances.append(Server(workdir, configs[-1]))
        for server in instances:
            server.wait_listening()
        balancer = Balancer(tmp_path / "nginx", [(s.host, s.port) for s in instances]).start()
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            load = pool.submit(steady_load, balancer.host, balancer.port, USER[0],
                               found_body(floor_of(*USER[1:])), INDEX_BODY, 4, 20)
            time.sleep(5)
            old = instances[0]
            old.proc.send_signal(signal.SIGTERM)
            assert old.proc.wait(timeout=40) == 0
            old.stop()
            again = tmp_path / "instance0-again"
            again.mkdir()
            instances[0] = Server(again, configs[0]).wait_listening()
            counts = load.result(timeout=120)
        print(counts)
        lost = {k: counts[k] for k in ("refused", "reset", "timeout", "status", "body")}
        assert lost == dict.fromkeys(lost, 0) and counts["ok"] == counts["sent"] > 0
        assert "停止服务: 答复" in old.stdout()
    finally:
        if balancer is not None:
            balancer.stop()
        for server in instances:
            server.stop()
