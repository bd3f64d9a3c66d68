"""The logs on a full file system: a small tmpfs, mounted by the test, holds the log file
(and, in one case, standard output). While it is full the service goes on serving, lines
that do not fit are lost whole, never cut, and counted; once there is room again the next
lines start on lines of their own, and standard error tells both turns once."""

import os
import re
import subprocess

import pytest

from support.client import Client, calc
from support.config import write_config
from support.constants import INDEX_BODY, NOT_FOUND_PAGE
from support.full_disk import fill
from support.net import free_port
from support.polling import wait_until
from support.server import Server

PROCESS_LINE = re.compile(rb"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]*\n")
ACCESS_LINE = re.compile(rb"\[LIFTPASS\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \|[^\n]* \"[^\n]*\"\n")
# Longer than a page of the tmpfs, so that a line never fits into what is left of the
# last page of a file: it is written in part, then refused.
LONG = "x" * 6000


@pytest.fixture
def small_tmpfs(tmp_path):
    mount = tmp_path / "logs"
    mount.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "tmpfs", str(mount)],
                       capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here (the tests run as root): {r.stderr.decode()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=False)


def failures(admin):
    """liftpass_log_write_failures_total by log."""
    status, _, body = admin.request("GET", "/metrics", timeout=10)
    assert status == 200
    found = dict(re.findall(r'liftpass_log_write_failures_total\{log="(\w+)"\} (\S+)',
                            body.decode()))
    return {log: float(found[log]) for log in ("process", "access")}


def whole_lines(data, pattern):
    """True when `data` is nothing but whole lines each of which matches `pattern`."""
    pos = 0
    while pos < len(data):
        match = pattern.match(data, pos)
        if not match:
            return False
        pos = match.end()
    return True


@pytest.mark.parametrize("stdout_on_tmpfs", [False, True],
                         ids=["log file full", "log file and standard output full"])
def test_full_disk_loses_whole_lines_counts_them_and_serving_goes_on(
        pg_cluster, fresh_db, tmp_path, small_tmpfs, stdout_on_tmpfs):
    log_path = small_tmpfs / "liftpass.log"
    config = write_config(tmp_path / "config.json", pg_cluster, db_name=fresh_db,
                          log_path=str(log_path), admin_addr=f"127.0.0.1:{free_port()}")
    subprocess.run([os.environ.get("LIFTPASS_BIN", "liftpass"), "updatedb", "-config",
                    str(config)], check=True, capture_output=True)
    workdir = tmp_path / "server"
    workdir.mkdir()
    stdout_path = small_tmpfs / "stdout.txt" if stdout_on_tmpfs else None
    with Server(workdir, config, stdout_path=stdout_path) as server:
        server.wait_listening()
        host, _, port = server.config["admin_addr"].rpartition(":")
        admin = Client(host, int(port))
        assert failures(admin) == {"process": 0, "access": 0}

        filler = fill(small_tmpfs)
        # While full: every line is longer than any room left, so each one is lost.
        for i in range(3):
            status, _, body = server.client.request("GET", f"/{LONG}{i}")
            assert (status, body) == (404, NOT_FOUND_PAGE), "serving goes on"
        status, _, _ = calc(server.client, "lost-" + LONG)
        assert status == 200, "the floor query is answered"
        counted = wait_until(lambda: (c := failures(admin))["process"] >= 1 and c, "a loss")
        assert counted["process"] == (2 if stdout_on_tmpfs else 1)  # each destination missed
        assert counted["access"] == (4 if stdout_on_tmpfs else 0)
        # Told once per destination, however many lines were lost.
        told = server.stderr()
        assert told.count(f"log: write {log_path}: no space left on device; lines are lost until "
                          "writing works again\n") == 1, told
        assert told.count("log: write standard output: no space left on device;") == (
            1 if stdout_on_tmpfs else 0), told

        filler.unlink()
        assert calc(server.client, "found-again")[0] == 200
        assert server.client.request("GET", "/after")[::2] == (404, NOT_FOUND_PAGE)
        assert server.client.request("GET", "/")[::2] == (200, INDEX_BODY)
        wait_until(lambda: b"found-again" in log_path.read_bytes(), "the next line in the file")
        told = wait_until(lambda: (t := server.stderr()).count(" works again; ") ==
                          (2 if stdout_on_tmpfs else 1) and t, "the notices of recovery")
        assert f"log: writing to {log_path} works again; 1 line could not be written\n" in told
        if stdout_on_tmpfs:
            assert ("log: writing to standard output works again; 5 lines could not be "
                    "written\n") in told
        assert failures(admin) == counted

        # Only whole lines, none of the lost ones, nothing glued to a cut line.
        log_file = log_path.read_bytes()
        assert whole_lines(log_file, PROCESS_LINE), log_file[-300:]
        assert b"lost-" not in log_file
        assert "没有找到 found-again 的记录\n".encode() in log_file
        out = server.stdout_path.read_bytes()
        assert whole_lines(out, re.compile(PROCESS_LINE.pattern + b"|" + ACCESS_LINE.pattern)), \
            out[-300:]
        assert b'| GET      "/after"\n' in out
        # Standard output elsewhere keeps every line, the ones the file lost included.
        assert (b"lost-" + LONG.encode() in out) == (not stdout_on_tmpfs)
        assert (out.count(LONG.encode()) == 0) == stdout_on_tmpfs
        assert server.proc.poll() is None
