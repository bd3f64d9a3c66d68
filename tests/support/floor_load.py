"""A bounded load of floor queries: a few clients, each sending one query after another to one
instance until told to stop, every answer kept with its times (time.monotonic()).

    load = FloorLoad(server.client, ["1001", "1002"], clients=3).start()
    ...                                  # break something meanwhile
    answers = load.stop()                # waits for the queries still out
    [a for a in answers if a.status != 200]
"""

import dataclasses
import threading
import time
import urllib.parse


@dataclasses.dataclass
class Answer:
    request_id: str
    sent: float
    answered: float
    status: int  # 0: no HTTP answer at all
    body: bytes


class FloorLoad:
    def __init__(self, client, request_ids, clients=3, timeout=600):
        self.client = client
        self.request_ids = list(request_ids)
        self.timeout = timeout
        self.answers = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, args=(n,), daemon=True)
                         for n in range(clients)]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def _run(self, n):
        # Each client starts at another identifier, so the instance sees them mixed.
        i = n
        while not self._stop.is_set():
            rid = self.request_ids[i % len(self.request_ids)]
            i += 1
            sent = time.monotonic()
            try:
                status, _, body = self.client.request(
                    "GET", "/calc?request_id=" + urllib.parse.quote(rid, safe=""),
                    timeout=self.timeout)
            except OSError as e:
                status, body = 0, repr(e).encode()
            with self._lock:
                self.answers.append(Answer(rid, sent, time.monotonic(), status, body))

    def stop(self):
        """No new queries; waits for those out and returns every answer, in answer order."""
        self._stop.set()
        for t in self._threads:
            t.join(self.timeout + 10)
        with self._lock:
            return sorted(self.answers, key=lambda a: a.answered)
