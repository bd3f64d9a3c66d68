"""A client that leaves its floor query close to the end of the query's hold at the gate,
then a fresh query that must be answered in its own hold: what a card reader with a
4-second time-out does, and the moment where the gate's worker and the departure meet.

The offset is from the moment the departing query was sent plus one hold. The server takes
the query a little after it arrives (the loopback and one loop turn, well under a
millisecond on an idle gate), so its hold ends that much after the client's estimate;
stepping the offset by a tenth of a millisecond walks the departure across it."""

import dataclasses
import socket
import struct
import time

from support.client import Client, read_reply
from support.metrics import samples

HOLD = 4.0
# A fresh query is taken at the latest when the departed one's hold ends, then held one
# hold: past that, and this margin for a busy machine, it was not answered in its own hold.
MARGIN = 0.5
# Long enough to tell a late answer from none: a gate that gave nobody the release has
# jammed, and no query is answered again.
GIVE_UP = 3 * HOLD


def request(request_id):
    return f"GET /calc?request_id={request_id} HTTP/1.1\r\nHost: liftpass\r\n\r\n".encode()


@dataclasses.dataclass
class Try:
    offset_ms: float
    reset: bool
    fresh_status: int | None  # None: no answer within GIVE_UP
    fresh_seconds: float  # from sending the fresh query to its answer (or to giving up)

    @property
    def jammed(self):
        return self.fresh_status is None

    @property
    def in_its_own_hold(self):
        """Answered 200 once the departed query's hold, if it had any left, and its own
        were over, and not later."""
        bound = HOLD + max(0.0, -self.offset_ms / 1000) + MARGIN
        return self.fresh_status == 200 and self.fresh_seconds <= bound

    def describe(self):
        kind = "reset" if self.reset else "close"
        if self.jammed:
            return f"{self.offset_ms:+.1f} ms {kind}: no answer in {GIVE_UP:.0f} s (jammed)"
        return (f"{self.offset_ms:+.1f} ms {kind}: fresh query {self.fresh_status} after "
                f"{self.fresh_seconds:.4f} s" + ("" if self.in_its_own_hold else " (late)"))


def _wait_until(moment):
    """Sleeps until just before `moment` (perf_counter), then spins to it."""
    while True:
        left = moment - time.perf_counter()
        if left <= 0:
            return
        if left > 0.003:
            time.sleep(left - 0.002)


def depart_then_ask(host, port, offset_ms, reset=False, departing_id="1001", fresh_id="1001"):
    """On an idle gate: sends a floor query, leaves at one hold plus `offset_ms` after
    sending it (a close, or with `reset` a reset), then sends a fresh query at once on a
    new connection and waits for its answer."""
    departing = socket.create_connection((host, port), timeout=10)
    departing.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    fresh = socket.create_connection((host, port), timeout=GIVE_UP)
    fresh.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        sent = time.perf_counter()
        departing.sendall(request(departing_id))
        _wait_until(sent + HOLD + offset_ms / 1000)
        if reset:
            departing.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        departing.close()
        asked = time.perf_counter()
        fresh.sendall(request(fresh_id))
        try:
            reply, _ = read_reply(fresh)
            status = int(reply.split(b" ", 2)[1])
        except (socket.timeout, ConnectionError):
            status = None
        return Try(offset_ms, reset, status, time.perf_counter() - asked)
    finally:
        departing.close()
        fresh.close()


def offsets(first_ms, last_ms, step_ms):
    """first_ms, first_ms + step_ms, ... up to last_ms, without float drift."""
    count = round((last_ms - first_ms) / step_ms)
    return [round(first_ms + i * step_ms, 3) for i in range(count + 1)]


def ready_status(admin_addr):
    host, _, port = admin_addr.rpartition(":")
    try:
        return Client(host, int(port)).request("GET", "/ready", timeout=5)[0]
    except OSError:
        return None


def stall_told(host, port, admin_addr, limit=40.0):
    """After a jam: sends one more query and keeps it waiting (a stall is queries waiting
    on a gate that does not move; the fresh query that found the jam has left by now).
    Seconds from sending it until /ready answers 503, and the stall figure then; (None,
    None) if /ready does not within `limit`."""
    admin_host, _, admin_port = admin_addr.rpartition(":")
    with socket.create_connection((host, port), timeout=10) as waiting:
        since = time.perf_counter()
        waiting.sendall(request("1001"))
        while time.perf_counter() - since < limit:
            if ready_status(admin_addr) == 503:
                told = time.perf_counter() - since
                body = Client(admin_host, int(admin_port)).request("GET", "/metrics", timeout=5)[2]
                return told, samples(body.decode()).get("liftpass_gate_stalled_seconds")
            time.sleep(0.25)
    return None, None
