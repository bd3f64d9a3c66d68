"""A `kill -9` failover under Patroni (etcd, three members, HAProxy by Patroni's /primary
check, in a network namespace of its own; support/patroni_failover.py), with the tuned timings
of the deployment guide. Four instances under a bounded load of floor queries: direct (every
member in `db_addr`, `db_target_session_attrs` read-write) and through HAProxy, each with and
without `db_retry_seconds` 30. Every answer's body is checked against the expected floor.

With the key: no answer fails and none is later than the failover plus one gate slot. Without
it: answers fail while there is no primary (which shows the outage reached the instances),
but never with a wrong body. The old primary then rejoins as a replica through pg_rewind, and
the answers stay right.

Takes about three minutes, most of it the cluster's start and the old primary's rejoining.
"""

import pytest

from support.constants import INTERNAL_ERROR_BODY
from support.patroni_failover import GATE_SLOT, namespace_usable, run_in_namespace
from support.server import BIN

pytestmark = pytest.mark.skipif(not namespace_usable(),
                                reason="needs root, `ip netns`, patroni, etcd and haproxy")

SLACK = 1.5  # the last backoff (at most 1 s) and a new connection


@pytest.fixture(scope="module")
def failover():
    return run_in_namespace(BIN, "tuned", retry=30)


def test_a_replica_takes_over_and_the_old_primary_rejoins_as_a_replica(failover):
    r = failover
    assert r["new_primary"] != r["old_primary"]
    assert r["old_primary_in_recovery"] is True
    assert r["pg_rewind"], "the old primary rejoined without pg_rewind"


def test_every_answer_is_right_or_a_plain_500(failover):
    for inst in failover["instances"]:
        for row in inst["rows"]:
            if row["status"] == 200:
                assert row["right"], (inst["instance"], row)
            else:
                assert (row["status"], row["body"].encode()) == (500, INTERNAL_ERROR_BODY), \
                    (inst["instance"], row)
        assert inst["wrong_bodies"] == 0, inst["instance"]
        # Served before the kill, and again once the old primary is back as a replica.
        assert inst["latency_before_max"] is not None, inst["instance"]
        assert inst["answered_after_rejoin"] > 0, inst["instance"]


def test_with_db_retry_seconds_no_answer_fails_and_none_is_late_beyond_the_failover(failover):
    budget = failover["failover_seconds"] + GATE_SLOT + SLACK
    for inst in failover["instances"]:
        if not inst["db_retry_seconds"]:
            continue
        failed = [row for row in inst["rows"] if row["status"] != 200]
        assert failed == [], inst["instance"]
        late = inst["latency_max"] - inst["latency_before_max"]
        assert late <= budget, (inst["instance"], late, failover["failover_seconds"])


def test_without_the_key_the_outage_reaches_the_clients(failover):
    once = [inst for inst in failover["instances"] if not inst["db_retry_seconds"]]
    assert {inst["route"] for inst in once} == {"direct", "haproxy"}
    assert all(inst["failed"] > 0 for inst in once), [(i["instance"], i["failed"]) for i in once]
