"""A database path cut like a black hole (packets dropped, nothing answering), in a network
namespace of its own (support/blackhole.py): with db_timeout_seconds the query that meets the
cut gets its 500 within the one limit of its try, whether the cut meets its pooled
connection's "-- ping" (half the limit, the opening of a new connection the other half) or
its statement in flight; the process log says what timed out; and once the path is back the next query is found
without a restart. Without the key the operating system's TCP time-outs decide (about 18
minutes, bench/cut_path), which no test waits for.
"""

import pytest

from support.blackhole import namespace_usable, run_in_namespace
from support.constants import INTERNAL_ERROR_BODY
from support.server import BIN

LIMIT = 2
SLACK = 1.0

pytestmark = pytest.mark.skipif(not namespace_usable(),
                                reason="needs a network namespace with iptables (root)")


@pytest.mark.parametrize("where, exchanges, log", [
    # The reuse test of the pooled connection meets the cut in half the try, the new
    # connection that cannot be opened in the other half.
    ("idle", 1, "dial error (opening the connection to 127.0.0.1:"),
    ("in-flight", 1, "the statement timed out after 2 s (db_timeout_seconds)"),
])
def test_cut_path_costs_one_limit_per_try(where, exchanges, log):
    r = run_in_namespace(BIN, LIMIT, where)
    assert r["before"]["body"].startswith('{"success":true'), r
    cut = r["cut"]
    assert (cut["status"], cut["body"]) == (500, INTERNAL_ERROR_BODY.decode()), r
    assert cut["after_release"] <= exchanges * LIMIT + SLACK, r
    assert log in cut["log"], r
    assert (r["after"]["status"], r["after"]["body"].startswith('{"success":true')) == (200, True), r
