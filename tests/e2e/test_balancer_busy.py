"""Two instances behind nginx as the deployment guide configures it, both with a short gate
limit: when both turn floor queries away as busy at once, clients get the instances' own 503
with Retry-After, never nginx's 502, and GET / keeps answering through nginx meanwhile. (nginx
counts a 503 it may retry as a failed attempt; unless that is switched off, two busy
instances are both left out for ten seconds, and every request in between gets 502.)"""

import concurrent.futures
import time

import pytest

from support.balancer import Balancer
from support.client import Client
from support.config import write_config
from support.constants import BUSY_BODY, INDEX_BODY, floor_of, found_body
from support.fixtures import own_cluster
from support.server import Server

USER = ("q1", "用户一", "3号楼")


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with own_cluster([USER], tmp_path_factory.mktemp("updatedb")) as c:
        yield c


def test_two_busy_instances_answer_busy_and_index_keeps_answering(cluster, tmp_path):
    instances, balancer = [], None
    try:
        for n in range(2):
            workdir = tmp_path / f"instance{n}"
            workdir.mkdir()
            # One hold: a query admitted only when the gate is idle.
            write_config(workdir / "config.json", cluster, gate_max_wait_seconds=4)
            instances.append(Server(workdir, workdir / "config.json"))
        for server in instances:
            server.wait_listening()
        balancer = Balancer(tmp_path / "nginx", [(s.host, s.port) for s in instances],
                            read_timeout="90s").start()
        client = Client(balancer.host, balancer.port)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            # Two are admitted (one per instance); the rest are turned away by both.
            floors = [pool.submit(client.request, "GET", f"/calc?request_id={USER[0]}")
                      for _ in range(6)]
            time.sleep(1.0)
            index = [client.request("GET", "/") for _ in range(5)]
            late = client.request("GET", f"/calc?request_id={USER[0]}")
            answers = [f.result(timeout=30) for f in floors] + [late]
        assert [(s, b) for s, _, b in index] == [(200, INDEX_BODY)] * 5, \
            (index, balancer.error_log()[-2000:])
        statuses = sorted(s for s, _, _ in answers)
        assert all(s in (200, 503) for s in statuses), (answers, balancer.error_log()[-2000:])
        for status, headers, body in answers:
            if status == 503:
                assert body == BUSY_BODY and int(headers["retry-after"]) >= 1, (headers, body)
            else:
                assert body == found_body(floor_of(*USER[1:]))
        assert statuses.count(200) == 2 and statuses.count(503) == 5, statuses
    finally:
        if balancer is not None:
            balancer.stop()
        for server in instances:
            server.stop()
