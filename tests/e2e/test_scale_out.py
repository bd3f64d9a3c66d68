"""Three `liftpass start` instances behind nginx: queries sent together are spread over the
instances' gates, and an instance that ends while queries wait there loses none of them.

Which instance served a query is read from that instance's access log; the floors from the
replies. Timing figures belong to bench/scale, not here.
"""

import concurrent.futures
import re

import pytest

from support.balancer import Balancer
from support.config import write_config
from support.constants import floor_of, found_body
from support.fixtures import own_cluster
from support.polling import wait_until
from support.server import Server

USERS = [(f"u{n:02}", f"用户{n}", f"{n}号楼") for n in range(1, 13)]
INSTANCES = 3
ACCESS_CALC = re.compile(r'\| (\d{3}) \|.*\| GET +"/calc\?request_id=([^"&]+)"')


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    with own_cluster(USERS, tmp_path_factory.mktemp("updatedb")) as c:
        yield c


@pytest.fixture
def farm(cluster, tmp_path):
    """(instances, balancer): three instances and nginx in front of them."""
    instances = []
    balancer = None
    try:
        for n in range(INSTANCES):
            workdir = tmp_path / f"instance{n}"
            workdir.mkdir()
            write_config(workdir / "config.json", cluster)
            instances.append(Server(workdir, workdir / "config.json"))
        for server in instances:
            server.wait_listening()
        balancer = Balancer(tmp_path / "nginx", [(s.host, s.port) for s in instances]).start()
        yield instances, balancer
    finally:
        if balancer is not None:
            balancer.stop()
        for server in instances:
            server.stop()


def served(server):
    """The identifiers of the floor queries this instance answered 200, from its access log."""
    return [rid for status, rid in ACCESS_CALC.findall(server.stdout()) if status == "200"]


def established(port):
    """How many TCP connections to local `port` on 127.0.0.1 are established (IPv4) and
    have nothing left to read: the instance took the request. A request still unread when
    the instance ends makes the kernel reset the connection instead of closing it."""
    count = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, _, state, queues = line.split()[1:5]
            if state == "01" and local == f"0100007F:{port:04X}" and queues.endswith(":00000000"):
                count += 1
    return count


def send_all(pool, balancer, users):
    """Sends a floor query for each user at once; returns the futures of the replies."""
    return [pool.submit(balancer.client.request, "GET", f"/calc?request_id={rid}", timeout=600)
            for rid, _, _ in users]


def assert_all_found(users, replies):
    for (rid, name, data), reply in zip(users, replies):
        assert reply[0:3:2] == (200, found_body(floor_of(name, data))), rid


def test_twelve_queries_at_once_are_spread_four_to_each_instance(farm):
    instances, balancer = farm
    with concurrent.futures.ThreadPoolExecutor(len(USERS)) as pool:
        replies = [f.result() for f in send_all(pool, balancer, USERS)]
    assert_all_found(USERS, replies)
    # An access line follows its reply; wait until all twelve are written.
    wait_until(lambda: sum(len(served(server)) for server in instances) == len(USERS),
               "the twelve access lines")
    per_instance = [served(server) for server in instances]
    # Round robin hands each gate four of the twelve; each answers only its own.
    assert [len(ids) for ids in per_instance] == [4] * INSTANCES, per_instance
    assert sorted(sum(per_instance, [])) == [rid for rid, _, _ in USERS]
    for server, ids in zip(instances, per_instance):
        for rid in ids:
            assert f"找到 {rid} 的记录: " in server.stdout()


def test_queries_waiting_on_an_instance_that_ends_are_answered_by_the_others(farm):
    instances, balancer = farm
    users = USERS[:6]
    with concurrent.futures.ThreadPoolExecutor(len(users)) as pool:
        futures = send_all(pool, balancer, users)
        doomed, *survivors = instances
        # Round robin: two of the six wait at each instance's gate.
        wait_until(lambda: established(doomed.port) == 2, what="two queries at the instance")
        doomed.stop()  # ends at once, like a crash: its two waiting queries get no reply
        replies = [f.result() for f in futures]
    assert_all_found(users, replies)
    assert served(doomed) == []
    wait_until(lambda: sum(len(served(server)) for server in survivors) == len(users),
               "the six access lines")
    answered = sum((served(server) for server in survivors), [])
    assert sorted(answered) == [rid for rid, _, _ in users]
    assert "upstream prematurely closed connection" in balancer.error_log()
    # The balancer keeps working with the two that are left.
    assert balancer.client.request("GET", "/")[0] == 200
