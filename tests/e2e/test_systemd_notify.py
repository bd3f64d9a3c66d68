"""`start` under a notification socket, as systemd runs it with Type=notify and WatchdogSec=:
the test binds the datagram socket systemd would and names it in NOTIFY_SOCKET."""

import os
import socket

import pytest

from support.client import Client
from support.net import free_port
from support.server import Server, updatedb


@pytest.fixture(params=["path", "abstract"])
def notify_socket(request, tmp_path):
    """(the NOTIFY_SOCKET value, the bound socket): a socket file, or an abstract name."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if request.param == "path":
        name = str(tmp_path / "notify")
        sock.bind(name)
    else:
        name = f"@liftpass-test-notify-{os.getpid()}"
        sock.bind("\0" + name[1:])
    yield name, sock
    sock.close()


def receive(sock, timeout):
    """The next datagram as text, or None when none comes within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        return sock.recv(256).decode()
    except socket.timeout:
        return None


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def test_ready_once_both_listeners_listen_then_watchdog_pings(
        notify_socket, fresh_db, make_config, tmp_path):
    name, sock = notify_socket
    port, admin_port = free_port(), free_port()
    config = make_config(fresh_db, listen_addr=f"127.0.0.1:{port}",
                         admin_addr=f"127.0.0.1:{admin_port}")
    updatedb(config)
    env = {**os.environ, "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "400000"}
    with Server(tmp_path, config, env=env) as server:
        assert receive(sock, 30) == "READY=1"
        # Told only once both listen: connections succeed at once, with no retry.
        assert accepts(port) and accepts(admin_port)
        assert "开始监听管理接口" in server.stdout()
        # Then the loop's pings, every half of the interval.
        assert [receive(sock, 2) for _ in range(3)] == ["WATCHDOG=1"] * 3
        assert "systemd notify" not in server.stderr()
        assert server.proc.poll() is None


def test_failed_start_is_never_reported_ready(notify_socket, fresh_db, make_config, tmp_path):
    name, sock = notify_socket
    # The admin port is taken: the main listener is up, but the start fails.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    with taken:
        config = make_config(fresh_db, admin_addr=f"127.0.0.1:{taken.getsockname()[1]}")
        updatedb(config)
        env = {**os.environ, "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "400000"}
        with Server(tmp_path, config, env=env) as server:
            assert server.proc.wait(timeout=30) == 1
            assert "监听端口失败" in server.stdout()
    assert receive(sock, 0.5) is None


def test_nothing_sent_without_a_notification_socket(fresh_db, make_config, tmp_path):
    """A watchdog variable alone, left over from a parent, changes nothing."""
    config = make_config(fresh_db)
    updatedb(config)
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    env["WATCHDOG_USEC"] = "400000"
    with Server(tmp_path, config, env=env) as server:
        server.wait_listening()
        assert server.client.request("GET", "/")[0] == 200
        assert "systemd notify" not in server.stderr()


# The sanitizer runtimes need descriptors of their own: UBSan checks an object's type
# through a pipe and, with none to make one, reports a sound object as having an invalid
# vptr, and ends the process.
@pytest.mark.skipif(os.environ.get("LIFTPASS_SANITIZED") == "1",
                    reason="not under the sanitizers")
def test_pings_go_on_at_the_descriptor_limit(notify_socket, fresh_db, make_config, tmp_path):
    """Idle connections hold every descriptor the process may have (RLIMIT_NOFILE 64, 80
    connections): the pings need none of their own, so the watchdog keeps being fed, as
    /live keeps answering through the admin listener's reserve."""
    name, sock = notify_socket
    admin_port = free_port()
    config = make_config(fresh_db, admin_addr=f"127.0.0.1:{admin_port}")
    updatedb(config)
    env = {**os.environ, "NOTIFY_SOCKET": name, "WATCHDOG_USEC": "2000000"}
    with Server(tmp_path, config, env=env, prefix=("prlimit", "--nofile=64:64", "--")) as server:
        assert receive(sock, 30) == "READY=1"
        idle = [socket.create_connection((server.host, server.port), timeout=5)
                for _ in range(80)]
        try:
            # The accept loop has met the limit.
            server.wait_output("accept4: too many open files", timeout=20)
            while receive(sock, 0.01) is not None:
                pass  # the pings from before the limit
            assert [receive(sock, 3) for _ in range(3)] == ["WATCHDOG=1"] * 3
            assert Client("127.0.0.1", admin_port).request("GET", "/live")[0] == 200
            assert "systemd notify" not in server.stderr()
            assert server.proc.poll() is None
        finally:
            for conn in idle:
                conn.close()
