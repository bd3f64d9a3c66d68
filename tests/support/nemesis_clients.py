"""The nemesis's clients, each recording every request it sent and what came back.

Every request carries a tag of its own in the query string (`n=`, which the service
ignores), so that the access lines of the instances can be matched to it. A record's outcome
is one of: "reply" (a whole reply came), "unserved" (pipelined after a reply that announced
Connection: close, so not served, as HTTP allows), "gave_up" (the client stopped waiting by its own
choice, closing the connection), "refused" (at connect), "reset", "closed" (the connection
ended before the reply), "timeout" (no reply within the client's own generous limit).

- CardReader: keep-alive connection to nginx; gives up after a random 2 to 6 s, then opens
  a new connection for its next query.
- Burst: many readers at once, each on a new connection, waiting as long as nginx does.
- Pipeliner: straight to one instance, two or three requests in one write, then a
  half-close, and every reply read until the end.
- IndexClient: GET / on a keep-alive connection to nginx.
- leave_at(): a query straight to an instance, whose client closes (or half-closes) at a
  chosen moment.
"""

import dataclasses
import socket
import threading
import time
import urllib.parse

PATIENT = 150.0  # a client's own limit when it means to wait for its answer


@dataclasses.dataclass
class Record:
    n: int
    kind: str
    via: str  # "nginx", "A" or "B"
    target: str
    request_id: str  # "" for GET /
    sent: float
    done: float = None
    outcome: str = None
    status: int = 0
    headers: dict = dataclasses.field(default_factory=dict)
    body: bytes = b""
    half_closed: bool = False
    pipelined_behind: bool = False  # another request was written after it, before its reply
    floors_ahead: int = 0  # floor queries before it on its connection, answered first
    detail: str = ""


class History:
    def __init__(self):
        self.records = []
        self._lock = threading.Lock()
        self._n = 0

    def new(self, kind, via, request_id):
        with self._lock:
            self._n += 1
            n = self._n
            if request_id:
                target = f"/calc?request_id={urllib.parse.quote(request_id, safe='')}&n={n}"
            else:
                target = f"/?n={n}"
            rec = Record(n, kind, via, target, request_id, time.monotonic())
            self.records.append(rec)
            return rec

    def snapshot(self):
        with self._lock:
            return list(self.records)


class Closed(Exception):
    pass


def request_bytes(target):
    return f"GET {target} HTTP/1.1\r\nHost: liftpass\r\nUser-Agent: nemesis\r\n\r\n".encode()


def read_reply(sock, pending, deadline):
    """One reply off `sock`: (status, headers with lower-case names, body, what is left).
    Raises socket.timeout at `deadline`, Closed when the connection ends first."""

    def more():
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("deadline")
        sock.settimeout(left)
        chunk = sock.recv(65536)
        if not chunk:
            raise Closed("closed" if not pending else f"closed after {len(pending)} bytes")
        return chunk

    while b"\r\n\r\n" not in pending:
        pending += more()
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        rest += more()
    return status, headers, rest[:length], rest[length:]


def finish(rec, outcome, status=0, headers=None, body=b"", detail=""):
    rec.done = time.monotonic()
    rec.outcome = outcome
    rec.status = status
    rec.headers = headers or {}
    rec.body = body
    rec.detail = detail


def connect(address, timeout=10):
    return socket.create_connection(address, timeout=timeout)


def one_exchange(sock, rec, patience, pending=b""):
    """Sends rec's request on `sock` and reads its reply within `patience` seconds.
    Returns (whether the connection may be used again, what is left after the reply)."""
    try:
        sock.sendall(request_bytes(rec.target))
        status, headers, body, rest = read_reply(sock, pending, rec.sent + patience)
    except socket.timeout:
        finish(rec, "gave_up" if patience < PATIENT else "timeout")
        return False, b""
    except Closed as e:
        finish(rec, "closed", detail=str(e))
        return False, b""
    except ConnectionResetError as e:
        finish(rec, "reset", detail=repr(e))
        return False, b""
    except OSError as e:
        finish(rec, "reset", detail=repr(e))
        return False, b""
    finish(rec, "reply", status, headers, body)
    return headers.get("connection", "").lower() != "close", rest


def open_or_record(address, rec):
    try:
        return connect(address)
    except ConnectionRefusedError as e:
        finish(rec, "refused", detail=repr(e))
    except OSError as e:
        finish(rec, "refused", detail=repr(e))
    return None


class Worker(threading.Thread):
    """A client thread that runs until `stop` is set."""

    def __init__(self, history, stop, rng, request_ids):
        super().__init__(daemon=True)
        self.history = history
        self.stop = stop
        self.rng = rng
        self.request_ids = request_ids

    def pause(self, seconds):
        self.stop.wait(seconds)


class CardReader(Worker):
    def __init__(self, history, stop, rng, request_ids, address):
        super().__init__(history, stop, rng, request_ids)
        self.address = address

    def run(self):
        sock = None
        while not self.stop.is_set():
            rec = self.history.new("reader", "nginx", self.rng.choice(self.request_ids))
            if sock is None:
                sock = open_or_record(self.address, rec)
            if sock is not None:
                keep, _ = one_exchange(sock, rec, self.rng.uniform(2.0, 6.0))
                if not keep:
                    sock.close()
                    sock = None
            self.pause(self.rng.uniform(0.5, 4.0))
        if sock is not None:
            sock.close()


def patient_query(history, kind, via, address, request_id):
    rec = history.new(kind, via, request_id)
    sock = open_or_record(address, rec)
    if sock is not None:
        with sock:
            one_exchange(sock, rec, PATIENT)


class Bursts(Worker):
    """Every 20 to 40 s, 6 to 16 patient readers at once."""

    def __init__(self, history, stop, rng, request_ids, address):
        super().__init__(history, stop, rng, request_ids)
        self.address = address

    def run(self):
        self.pause(self.rng.uniform(5, 15))
        threads = []
        while not self.stop.is_set():
            for _ in range(self.rng.randint(6, 16)):
                t = threading.Thread(target=patient_query, daemon=True,
                                     args=(self.history, "burst", "nginx", self.address,
                                           self.rng.choice(self.request_ids)))
                t.start()
                threads.append(t)
            threads = [t for t in threads if t.is_alive()]
            self.pause(self.rng.uniform(20, 40))
        for t in threads:
            t.join(PATIENT + 10)


class IndexClient(Worker):
    def __init__(self, history, stop, rng, address):
        super().__init__(history, stop, rng, [])
        self.address = address

    def run(self):
        sock = None
        while not self.stop.is_set():
            rec = self.history.new("index", "nginx", "")
            if sock is None:
                sock = open_or_record(self.address, rec)
            if sock is not None:
                keep, _ = one_exchange(sock, rec, PATIENT)
                if not keep:
                    sock.close()
                    sock = None
            self.pause(self.rng.uniform(0.3, 1.5))
        if sock is not None:
            sock.close()


def pipelined(history, via, address, request_ids, kind="pipeline"):
    """Two or three requests written at once, then a half-close; every reply is read until
    the server closes. A request whose reply never came is "closed"."""
    recs = [history.new(kind, via, rid) for rid in request_ids]
    try:
        sock = connect(address)
    except OSError as e:
        for rec in recs:
            finish(rec, "refused", detail=repr(e))
        return recs
    with sock:
        try:
            sock.sendall(b"".join(request_bytes(r.target) for r in recs))
            sock.shutdown(socket.SHUT_WR)
        except OSError as e:
            for rec in recs:
                finish(rec, "reset", detail=repr(e))
            return recs
        pending = b""
        for i, rec in enumerate(recs):
            rec.half_closed = True
            rec.pipelined_behind = i + 1 < len(recs)
            rec.floors_ahead = sum(1 for r in recs[:i] if r.request_id)
            try:
                status, headers, body, pending = read_reply(sock, pending, rec.sent + PATIENT)
            except socket.timeout:
                finish(rec, "timeout")
                continue
            except Closed as e:
                finish(rec, "closed", detail=str(e))
                continue
            except OSError as e:
                finish(rec, "reset", detail=repr(e))
                continue
            finish(rec, "reply", status, headers, body)
            if headers.get("connection", "").lower() == "close":
                # The server said it reads no more: what follows was not served, and the
                # client knows to send it again.
                for rest in recs[i + 1:]:
                    finish(rest, "unserved", detail="after a reply with Connection: close")
                break
    return recs


class Pipeliner(Worker):
    """Every 8 to 15 s, a pipelined and half-closed connection to one instance: a floor
    query, then one or two more requests (GET / or floor queries)."""

    def __init__(self, history, stop, rng, request_ids, via, address):
        super().__init__(history, stop, rng, request_ids)
        self.via = via
        self.address = address

    def run(self):
        self.pause(self.rng.uniform(1, 8))
        while not self.stop.is_set():
            ids = [self.rng.choice(self.request_ids)]
            ids += [self.rng.choice(self.request_ids + [""]) for _ in
                    range(self.rng.randint(1, 2))]
            pipelined(self.history, self.via, self.address, ids)
            self.pause(self.rng.uniform(8, 15))


def leave_at(history, via, address, request_id, when, half_close):
    """A floor query whose client closes its connection at `when` (time.monotonic()), or
    only half-closes it and then reads what comes. Returns the record."""
    rec = history.new("leaver-half" if half_close else "leaver", via, request_id)
    sock = open_or_record(address, rec)
    if sock is None:
        return rec
    with sock:
        try:
            sock.sendall(request_bytes(rec.target))
        except OSError as e:
            finish(rec, "reset", detail=repr(e))
            return rec
        try:
            status, headers, body, _ = read_reply(sock, b"", when)
            finish(rec, "reply", status, headers, body)
            return rec
        except socket.timeout:
            pass
        except Closed as e:
            finish(rec, "closed", detail=str(e))
            return rec
        except OSError as e:
            finish(rec, "reset", detail=repr(e))
            return rec
        if not half_close:
            finish(rec, "gave_up")
            return rec
        rec.half_closed = True
        try:
            sock.shutdown(socket.SHUT_WR)
            status, headers, body, _ = read_reply(sock, b"", rec.sent + PATIENT)
        except socket.timeout:
            finish(rec, "timeout")
        except Closed as e:
            finish(rec, "closed", detail=str(e))
        except OSError as e:
            finish(rec, "reset", detail=repr(e))
        else:
            finish(rec, "reply", status, headers, body)
    return rec
