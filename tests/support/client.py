"""An HTTP client for the running service: whole requests, raw bytes, or a bare socket; and
reading one reply off a bare socket."""

import http.client
import socket
import urllib.parse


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
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()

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
            return b"".join(chunks)

    def connect(self, timeout=10):
        """A new TCP connection to the service, for tests that speak HTTP by hand."""
        return socket.create_connection((self.host, self.port), timeout=timeout)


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
    return head + b"\r\n\r\n" + rest[:length], rest[length:]
