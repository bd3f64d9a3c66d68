"""An HTTP client for the running service: whole requests, raw bytes, or a bare socket; and
reading one reply off a bare socket.

Every reply read through here is held to the service's HTTP description (support.openapi):
one that it does not document fails the test that read it."""

import http.client
import socket
import urllib.parse

from support import openapi


class RecordingSocket(socket.socket):
    """A TCP socket that keeps what was sent on it, so that a reply read off it later
    (read_reply) is checked against the operation of its own request."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.sent_bytes = b""
        self.replies_read = 0

    def send(self, data, *args):
        n = super().send(data, *args)
        self.sent_bytes += bytes(data[:n])
        return n

    def sendall(self, data, *args):
        super().sendall(data, *args)
        self.sent_bytes += bytes(data)

    def next_request(self):
        """(method, target) of the request the next reply answers, (None, None) if unknown."""
        requests, _ = openapi.parse_requests(self.sent_bytes)
        i = self.replies_read
        self.replies_read += 1
        return requests[i] if i < len(requests) else (None, None)


def observe_reply(sock, status, headers, body, head_only=False):
    """Holds a reply read off `sock` by hand to the description; `headers` with lower-case
    names. For readers of their own, such as a test's pipelined-reply reader."""
    method, target = sock.next_request() if isinstance(sock, RecordingSocket) else (None, None)
    if head_only and method is None:
        method = "HEAD"
    return openapi.observe(method, target, status, headers, body, head_only=head_only)


class Client:
    """Talks to the service at host:port; every call opens its own connection."""

    def __init__(self, host, port):
        self.host = host
        self.port = port

    def request(self, method, target, headers=None, timeout=60):
        """One request: (status, headers with lower-case names, body bytes)."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, target, headers=headers or {})
            resp = conn.getresponse()
            status, body = resp.status, resp.read()
            reply_headers = {k.lower(): v for k, v in resp.getheaders()}
        finally:
            conn.close()
        openapi.observe(method, target, status, reply_headers, body)
        return status, reply_headers, body

    def raw(self, data, timeout=10):
        """Sends raw bytes and returns everything read until the server closes or goes quiet."""
        with self.connect(timeout) as s:
            s.sendall(data)
            chunks = []
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    chunks.append(chunk)
            except socket.timeout:
                pass
            received = b"".join(chunks)
        openapi.observe_exchange(data, received)
        return received

    def connect(self, timeout=10):
        """A new TCP connection to the service, for tests that speak HTTP by hand."""
        plain = socket.create_connection((self.host, self.port), timeout=timeout)
        sock = RecordingSocket(fileno=plain.detach())
        sock.settimeout(timeout)
        return sock


def calc(client, request_id):
    """A floor query for `request_id`, quoted whole into the query string."""
    return client.request("GET", "/calc?request_id=" + urllib.parse.quote(request_id, safe=""))


def read_reply(sock, pending=b""):
    """Reads one reply with a Content-Length (or none) off `sock`, after the bytes already
    `pending`: (the reply's bytes, what came after it)."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    reply = head + b"\r\n\r\n" + rest[:length]
    status, headers, body, _ = openapi.parse_reply(reply)
    observe_reply(sock, status, headers, body)
    return reply, rest[length:]
