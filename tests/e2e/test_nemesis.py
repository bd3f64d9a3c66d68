"""The nemesis in short: three minutes of faults from a fixed seed, every kind at least once,
over the whole stack (etcd, three Patroni members, HAProxy, two instances on held sockets,
nginx; support/nemesis.py), while card readers, bursts, pipelining clients and GET / clients
record every request. No request its client waited for is lost, no answer is wrong, and
every instance keeps its gate turning and answers after the last heal with its descriptors
and memory back where they were.

Five to six minutes in all. Not under the sanitizers: their slower instances would take the
run past what the CI's time allows (bench/nemesis runs any binary for as long as wanted)."""

import io
import os

import pytest

from support.nemesis import print_report, run_in_namespace
from support.nemesis_faults import KINDS
from support.patroni_failover import namespace_usable
from support.server import BIN

SEED = 20261218
MINUTES = 3

pytestmark = [
    pytest.mark.skipif(not namespace_usable(),
                       reason="needs root, `ip netns`, patroni, etcd and haproxy"),
    pytest.mark.skipif(os.environ.get("LIFTPASS_SANITIZED") == "1",
                       reason="too long for the CI under the sanitizers"),
]


@pytest.fixture(scope="module")
def run():
    r = run_in_namespace(BIN, SEED, MINUTES)
    text = io.StringIO()
    print_report(r, text)
    r["report"] = text.getvalue()
    print(r["report"])
    return r


def test_every_fault_kind_was_injected_and_touched_answers(run):
    rows = {row["kind"]: row for row in run["rows"]}
    assert set(rows) == set(KINDS)
    assert all(rows[k]["injected"] >= 1 and rows[k]["touched"] > 0 for k in KINDS), \
        run["report"]
    assert run["right"] > 50, run["report"]


def test_nothing_lost_nothing_wrong_and_no_liveness_breach(run):
    assert (run["lost"], run["wrong"], run["breaches"]) == (0, 0, 0), run["report"]
