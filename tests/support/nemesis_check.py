"""The checker of a nemesis run: reads the recorded history (every request and what came
back), the fault windows and the instances' stamped access lines, and judges.

- Right: a 200 carries exactly the reply of the row it asked for (the floor rule of
  support.constants, or "no record"); GET / its text. Every other reply is one of the
  documented refusals with its status, body and headers: 503 busy with a Retry-After of at
  least one second; 503 cancelled only to a client that half-closed and had sent no next
  request; a pipelined request after a reply with Connection: close left unserved (HTTP
  tells the client to send it again); 503 stopping only while
  an instance it may have reached was restarting; 500 only while a database fault touched an
  instance it may have reached, or within DB_BOUND after its heal. Anything else is wrong.
- Nothing lost: a request whose client did not give up got a reply (or was refused at
  connect); none was reset or closed mid-request, none went unanswered, none was answered
  after its bound (nginx's 502 and 504 are a reset and a time-out upstream).
- Live: while queries wait at an instance's gate and no database fault touches it, the
  instance releases one at least every 4 s plus SLACK (from its access lines). After the
  last heal every instance answers GET / and a floor query within 30 s (the probes).
- Clean: each instance's descriptors and resident memory come back to their level before
  the faults.
"""

import collections

from support.constants import BUSY_BODY, CANCELLED_BODY, INDEX_BODY, INTERNAL_ERROR_BODY
from support.nemesis_stack import expected_body

STOPPING_BODY = '{"success":false,"result":0,"message":"服务正在停止，请重试"}'.encode()
HOLD = 4.0
SLACK = 1.0  # the access lines' stamping, a lookup and a loaded machine
# A lookup may go on after a database fault heals: db_retry_seconds (30) of tries, the last
# of them bounded by db_timeout_seconds (10), and a backoff step.
DB_BOUND = 30 + 10 + 2
# The longest a floor query may wait for its answer: the gate's limit (40 s, its own hold
# included), then DB_BOUND; a restart adds the drain (its grace, 30 s, and one database try
# of 10 s, as its first line says) before nginx tries the other instance, a flood its own
# length. GET / answers at once but for the same two.
FLOOR_BOUND = 40 + DB_BOUND + 5
INDEX_BOUND = 5
DRAIN = 30 + 10 + 1
PROBE_BOUND = 30
FD_SLACK = 3
RSS_SLACK_KIB = 48 * 1024


def overlaps(a0, a1, b0, b1):
    return a0 <= b1 and b0 <= a1


def reachable(rec):
    return ("A", "B") if rec.via == "nginx" else (rec.via,)


class Verdict:
    def __init__(self):
        self.lost = []  # (record, why)
        self.wrong = []
        self.wrong_kinds = collections.Counter()
        self.breaches = []  # texts
        self.refusals = collections.Counter()
        self.right = 0
        self.gave_up = 0
        self.refused_at_connect = 0


def bound_of(rec, windows, now):
    base = FLOOR_BOUND if rec.request_id else INDEX_BOUND
    # A connection's requests are answered in turn.
    base += FLOOR_BOUND * rec.floors_ahead
    end = rec.done or now
    for w in windows:
        if not overlaps(rec.sent, end, w.start, w.healed or now):
            continue
        if set(w.instances) & set(reachable(rec)):
            if w.kind in ("restart", "swap_restart"):
                base += DRAIN + 5
            elif w.kind == "flood":
                base += (w.healed or now) - w.start + 2
    return base


def classify(rec, windows, now):
    """("right" | "refusal:<kind>" | "wrong" | "lost" | "gave_up" | "refused", why)."""
    if rec.outcome == "gave_up":
        return "gave_up", ""
    if rec.outcome == "refused":
        return "refused", rec.detail
    if rec.outcome == "unserved":
        return "refusal:unserved", ""
    if rec.outcome != "reply":
        return "lost", f"{rec.outcome} {rec.detail}".strip()
    took = rec.done - rec.sent
    bound = bound_of(rec, windows, now)
    if took > bound:
        return "lost", f"answered after {took:.1f} s, past its bound of {bound:.0f} s"
    if rec.status in (502, 504):
        return "lost", f"{rec.status} from nginx: {rec.body[:80]!r}"
    if not rec.request_id:
        if rec.status == 200 and rec.body == INDEX_BODY:
            return "right", ""
        return "wrong", f"GET / answered {rec.status} {rec.body[:120]!r}"
    if rec.status == 200:
        if rec.body == expected_body(rec.request_id):
            return "right", ""
        return "wrong", f"200 with {rec.body!r}, {expected_body(rec.request_id)!r} expected"
    if rec.status == 503 and rec.body == BUSY_BODY:
        retry = rec.headers.get("retry-after", "")
        if retry.isdigit() and int(retry) >= 1:
            return "refusal:busy", ""
        return "wrong", f"503 busy with Retry-After {retry!r}"
    if rec.status == 503 and rec.body == CANCELLED_BODY:
        if rec.pipelined_behind:
            return "wrong:pipelined_cancel", ("503 cancelled, though the client had sent its "
                                              "next request")
        if rec.half_closed:
            return "refusal:cancelled", ""
        return "wrong", "503 cancelled to a client that had not closed"
    if rec.status == 503 and rec.body == STOPPING_BODY:
        restarting = any(w.kind in ("restart", "swap_restart")
                         and set(w.instances) & set(reachable(rec))
                         and overlaps(rec.sent, rec.done, w.start, (w.healed or now) + 1)
                         for w in windows)
        closes = rec.via == "nginx" or rec.headers.get("connection", "").lower() == "close"
        if restarting and closes:
            return "refusal:stopping", ""
        return "wrong", ("503 stopping outside a restart" if not restarting
                         else "503 stopping without Connection: close")
    if rec.status == 500 and rec.body == INTERNAL_ERROR_BODY:
        in_fault = any(w.db and set(w.instances) & set(reachable(rec))
                       and overlaps(rec.sent, rec.done, w.start, (w.healed or now) + DB_BOUND)
                       for w in windows)
        if in_fault:
            return "refusal:db_error", ""
        return "wrong", "500 outside any database fault"
    return "wrong", f"{rec.status} {rec.headers} {rec.body[:120]!r}"


def db_touched(name, t0, t1, windows, now):
    return any(w.db and name in w.instances and overlaps(t0, t1, w.start,
                                                         (w.healed or now) + DB_BOUND)
               for w in windows)


def gate_gaps(inst, windows, now):
    """Stretches in which queries waited at an instance's gate and it released none for
    longer than a hold and SLACK, with no database fault near: [(incarnation, from, to,
    length)].

    From the access lines: a floor query answered 200 or 500 arrived at its line's time
    minus its latency and was released at its line's time; one answered 503 after waiting
    (its client left, or the drain's grace ran out) left the gate at its line's time. A hold
    whose query's client left still lasts its 4 s and releases no one, leaving no line: a
    stretch between two releases is right when each hold in it that no line shows was held
    by a query that left during it."""
    out = []
    for inc in inst.incarnations:
        floor = [a for a in inc.access if a[3] == "GET" and a[4].startswith("/calc")]
        # (arrived, ended, released); a 503 at once may be a query turned away as busy, or
        # one taken by an idle gate whose client had already gone (a connection that waited
        # in the listen queue): it waits for nothing, but may have held the gate.
        queries = [(a[0] - a[2], a[0], a[1] in (200, 500)) for a in floor
                   if a[1] in (200, 500) or (a[1] == 503 and a[2] > 0.05)]
        if not queries:
            continue
        releases = sorted(e for s, e, released in queries if released)
        left = sorted((a[0], a[0] - a[2]) for a in floor if a[1] == 503)
        used = set()

        def waiting(t):
            return any(s < t < e for s, e, _ in queries)

        def next_arrival(t, limit):
            later = [s for s, _, _ in queries if t <= s < limit]
            return min(later) if later else None

        # Each stretch ends at a release, or at the last query that left.
        ends = releases + ([left[-1][0]] if left and (not releases or left[-1][0] >
                                                       releases[-1]) else [])
        previous = None
        for end in ends:
            begin = previous if previous is not None else min(s for s, _, _ in queries)
            previous = end
            if end - begin <= HOLD + SLACK or db_touched(inst.name, begin, end, windows, now):
                continue
            # When the hold that ends this stretch (or the first in it) began.
            start = begin if waiting(begin + 0.05) else next_arrival(begin, end)
            while start is not None and end > start + HOLD + SLACK:
                slot_end = start + HOLD
                held = next((i for i, (e, s) in enumerate(left) if i not in used
                             and s <= start + SLACK and start - SLACK <= e <= slot_end + SLACK),
                            None)
                if held is None:
                    if waiting(start + 0.05):
                        out.append((inc.number, start, end, end - start))
                        break
                    start = next_arrival(start, end)
                    continue
                used.add(held)
                start = slot_end if waiting(slot_end) else next_arrival(slot_end, end)
    return out


def judge(records, windows, instances, probes, usage_before, usage_after, now, origin=0.0):
    """The verdict over the history; times in its texts are seconds from `origin`."""
    v = Verdict()
    judged = []
    for rec in records:
        kind, why = classify(rec, windows, now)
        judged.append((rec, kind, why))
        if kind == "right":
            v.right += 1
        elif kind == "gave_up":
            v.gave_up += 1
        elif kind == "refused":
            v.refused_at_connect += 1
        elif kind == "lost":
            v.lost.append((rec, why))
        elif kind.startswith("wrong"):
            v.wrong.append((rec, why))
            v.wrong_kinds[kind.partition(":")[2] or "other"] += 1
        else:
            v.refusals[kind.split(":", 1)[1]] += 1
    for name, inst in instances.items():
        for number, p, q, gap in gate_gaps(inst, windows, now):
            v.breaches.append(f"instance {name} (process {number}): no query released for "
                              f"{gap:.1f} s while queries waited, {p - origin:.1f} s to "
                              f"{q - origin:.1f} s")
    for name, took in probes.items():
        if took is None or took > PROBE_BOUND:
            v.breaches.append(f"instance {name}: did not answer within {PROBE_BOUND} s of the "
                              f"last heal" + (f" ({took:.1f} s)" if took else ""))
    for name, (fds, rss) in usage_before.items():
        fds_after, rss_after = usage_after.get(name, (None, None))
        if fds_after is None:
            v.breaches.append(f"instance {name}: not running at the end")
            continue
        if fds_after > fds + FD_SLACK:
            v.breaches.append(f"instance {name}: {fds_after} descriptors open at the end, "
                              f"{fds} before the faults")
        if rss_after > rss + RSS_SLACK_KIB:
            v.breaches.append(f"instance {name}: {rss_after} KiB resident at the end, {rss} KiB "
                              f"before the faults")
    return v, judged


def longest_without_right(name, t0, t1, judged, instances, now):
    """The longest stretch within [t0, t1] in which the instance gave no right floor answer
    (its access lines, matched to the records by their tags)."""
    right_tags = {rec.n for rec, kind, _ in judged if kind == "right" and rec.request_id}
    times = []
    for inc in instances[name].incarnations:
        for stamp, status, _, _, target in inc.access:
            if status == 200 and target.startswith("/calc") and t0 <= stamp <= t1:
                tag = target.rpartition("&n=")[2]
                if tag.isdigit() and int(tag) in right_tags:
                    times.append(stamp)
    points = [t0] + sorted(times) + [t1]
    return max(q - p for p, q in zip(points, points[1:]))


def report(v, judged, windows, instances, kinds, now):
    """Rows of the table per fault kind: injected, answers touched, refusals by kind,
    lost, wrong, and the longest stretch without a right answer per instance."""
    rows = []
    for kind in kinds:
        ws = [w for w in windows if w.kind == kind]
        touched = collections.Counter()
        n = 0
        stretch = {name: 0.0 for name in instances}
        for w in ws:
            end = (w.healed or now)
            for rec, k, _ in judged:
                if rec.done is None or not overlaps(rec.sent, rec.done, w.start, end):
                    continue
                n += 1
                touched[k if k.startswith("refusal") else k.split(":")[0]] += 1
            for name in instances:
                stretch[name] = max(stretch[name], longest_without_right(
                    name, w.start, end, judged, instances, now))
        refusals = {k.split(":")[1]: c for k, c in touched.items() if k.startswith("refusal")}
        rows.append({"kind": kind, "injected": len(ws), "touched": n, "refusals": refusals,
                     "lost": touched["lost"], "wrong": touched["wrong"],
                     "longest_without_right": {k: round(s, 1) for k, s in stretch.items()}})
    return rows
