"""Clients that leave their floor query just as its hold at the gate ends, with the
package's configuration (gate_drop_abandoned 1): after each, a fresh query is answered in
its own hold, and the instance stays ready. A few offsets around the hold's end, closed or
reset; bench/departure_sweep walks them all, a tenth of a millisecond apart."""

import pytest

from support import departure
from support.config import packaged_fields
from support.fixtures import serving
from support.metrics import samples
from support.client import Client

USERS = [("1001", "张伟", "A座 12层")]

# (ms from the client's estimate of the hold's end, a reset instead of a close). The server
# takes the query a fraction of a millisecond after it is sent, so its hold ends that much
# later: these straddle the end as the server sees it. Each of them jammed the gate in a
# sweep before its release learned of a leave at once (bench/README.md, departure_sweep).
CASES = [(-1.6, True), (0.0, False), (0.3, False), (0.8, True)]


@pytest.fixture
def server(pg_cluster, tmp_path):
    with serving(pg_cluster, USERS, tmp_path, **packaged_fields()) as started:
        yield started


def test_a_departure_at_the_end_of_the_hold_leaves_the_gate_moving(server):
    admin_host, _, admin_port = server.config["admin_addr"].rpartition(":")
    admin = Client(admin_host, int(admin_port))
    for offset_ms, reset in CASES:
        result = departure.depart_then_ask(server.host, server.port, offset_ms, reset)
        assert not result.jammed, result.describe()
        assert result.in_its_own_hold, result.describe()
        assert departure.ready_status(server.config["admin_addr"]) == 200, result.describe()
    sampled = samples(admin.request("GET", "/metrics", timeout=10)[2].decode())
    assert sampled["liftpass_gate_waiting"] == 0
    assert sampled["liftpass_gate_stalled_seconds"] == 0
    # Every fresh query was found; each departed one ended one way or the other, counted once.
    counted = {o: sampled[f'liftpass_floor_queries_total{{outcome="{o}"}}']
               for o in ("found", "abandoned")}
    assert counted["found"] >= len(CASES)
    assert counted["found"] + counted["abandoned"] == 2 * len(CASES), counted
