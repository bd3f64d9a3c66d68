"""Listening sockets passed in as systemd's socket activation passes them (LISTEN_FDS,
LISTEN_FDNAMES), here by systemd-socket-activate, which holds them and starts the program
on the first connection: the program serves on them when they are bound where the
configuration says, and fails its start naming both addresses when not."""

import json

import pytest

from support.client import Client
from support.net import free_port
from support.polling import wait_until
from support.server import Server, updatedb

ACTIVATE = "systemd-socket-activate"


@pytest.fixture
def config(fresh_db, make_config):
    def write(**fields):
        path = make_config(fresh_db, **fields)
        updatedb(path)
        return path

    return write


def activated(tmp_path, config, listens, names):
    prefix = [ACTIVATE, *(f"--listen={a}" for a in listens), f"--fdname={':'.join(names)}"]
    server = Server(tmp_path, config, prefix=prefix)
    wait_until(lambda: server.stderr().count("Listening on") == len(listens),
               "the sockets listening", 10)
    return server


def test_serves_on_the_passed_main_and_admin_sockets(config, tmp_path):
    port, admin = free_port(), free_port()
    path = config(listen_addr=f"127.0.0.1:{port}", admin_addr=f"127.0.0.1:{admin}")
    with activated(tmp_path, path, [f"127.0.0.1:{port}", f"127.0.0.1:{admin}"],
                   ["main", "admin"]) as server:
        # The first connection is made before the program runs; it waits in the queue of
        # the socket the program is then given. Binding the ports itself would fail: they
        # are taken.
        status, _, body = server.client.request("GET", "/", timeout=30)
        assert status == 200 and body.startswith(b"Todo")
        assert Client("127.0.0.1", admin).request("GET", "/live")[0] == 200
        assert server.proc.poll() is None
        assert "监听端口失败" not in server.stdout()


@pytest.mark.parametrize("case", ["elsewhere", "admin without admin_addr", "two mains"])
def test_a_passed_socket_that_does_not_fit_fails_the_start(config, tmp_path, case):
    port, other = free_port(), free_port()
    path = config(listen_addr=f"127.0.0.1:{port}")
    listens, names, text = {
        "elsewhere": ([f"127.0.0.1:{other}"], ["main"],
                      f"监听端口失败: listen tcp 127.0.0.1:{port}: the socket passed in as main "
                      f"is bound to 127.0.0.1:{other}"),
        "admin without admin_addr": ([f"127.0.0.1:{port}", f"127.0.0.1:{other}"],
                                     ["main", "admin"],
                                     "监听端口失败: systemd passed a socket named admin, but "
                                     "admin_addr is not set"),
        "two mains": ([f"127.0.0.1:{port}", f"127.0.0.1:{other}"], ["main", "extra"],
                      "监听端口失败: systemd passed more than one socket for listen_addr "
                      "(main, extra)"),
    }[case]
    with activated(tmp_path, path, listens, names) as server:
        # Starts the program; the connection is then closed with the process.
        with pytest.raises(OSError):
            Client("127.0.0.1", int(listens[0].rpartition(":")[2])).request("GET", "/",
                                                                           timeout=30)
        assert server.proc.wait(timeout=30) == 1
        assert text in server.stdout()
