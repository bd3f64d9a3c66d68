"""`liftpass start` end to end: the real binary, a real PostgreSQL, real HTTP on loopback."""

import concurrent.futures
import re
import socket
import subprocess
import time
import urllib.parse

import pytest

from support.client import calc
from support.config import write_config
from support.constants import (BAD_REQUEST_BODY, INDEX_BODY, INTERNAL_ERROR_BODY, JSON_TYPE,
                               NOT_FOUND_PAGE, NO_RECORD_BODY, floor_of, found_body)
from support.net import free_port
from support.server import BIN

USERS = [
    ("1001", "张伟", "A座 12层"),
    ("a b", "Li Na", "staff"),
    ("nulls", None, None),
    ("x" * 18, "eighteen", "bytes"),
    ("x" * 20, "twenty", "bytes"),
]


def timed(fn, *args):
    start = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - start


@pytest.fixture(scope="module")
def service_users():
    return USERS


def test_index_answers_fixed_text_whatever_the_query(service_client):
    for target in ["/", "/?request_id=1001", "/?x=%zz"]:
        status, headers, body = service_client.request("GET", target)
        assert (status, body) == (200, INDEX_BODY)
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert headers["content-length"] == "53"
        assert "date" in headers


@pytest.mark.parametrize("target", [
    "/calc", "/calc?request_id=", "/calc?request_id", "/calc?request_id=%zz",
    "/calc?request_id=5;x=1", "/calc?Request_id=1001",
])
def test_missing_identifier_is_answered_400_at_once(service_client, target):
    (status, headers, body), elapsed = timed(service_client.request, "GET", target)
    assert (status, body) == (400, BAD_REQUEST_BODY)
    assert len(body) == 63
    assert headers["content-type"] == JSON_TYPE
    assert elapsed < 2, "must not wait at the gate"


def test_found_record_gets_its_floor_after_the_gate(liftpass_server, service_client):
    (status, headers, body), elapsed = timed(calc, service_client, "1001")
    floor = floor_of("张伟", "A座 12层")
    assert (status, body) == (200, found_body(floor))
    assert headers["content-type"] == JSON_TYPE
    assert elapsed >= 4
    line = f"找到 1001 的记录: {floor}\n"
    assert line in liftpass_server.stdout()
    log_file = open(liftpass_server.config["log_path"], encoding="utf-8").read()
    assert line in log_file
    assert log_file.startswith(time.strftime("%Y/"))
    assert log_file.splitlines()[0].endswith(" 应用程序正在初始化...")


def test_concurrent_queries_are_released_four_seconds_apart(service_client):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        # Both replies are timed from one start taken before either query is sent: the
        # gate's holds count from the first hand-over, which comes after it.
        start = time.monotonic()
        futures = [pool.submit(lambda rid: (calc(service_client, rid), time.monotonic() - start),
                               rid) for rid in ("a b", "nulls")]
        time.sleep(0.5)
        # While both wait, the rest of the service answers at once.
        (status, _, body), elapsed = timed(service_client.request, "GET", "/calc")
        assert (status, body, elapsed < 2) == (400, BAD_REQUEST_BODY, True)
        (status, _, body), elapsed = timed(service_client.request, "GET", "/")
        assert (status, body, elapsed < 2) == (200, INDEX_BODY, True)
        results = sorted((f.result()[1], f.result()[0]) for f in futures)
    (first, (s1, _, b1)), (second, (s2, _, b2)) = results
    assert 4 <= first < 6.5 and 8 <= second < 10.5, (first, second)
    assert sorted([b1, b2]) == sorted([found_body(floor_of("Li Na", "staff")),
                                       found_body(floor_of(None, None))])
    assert (s1, s2) == (200, 200)
    assert time.monotonic() - start >= 8


def test_unknown_and_hostile_identifiers_are_only_data(liftpass_server, service_client):
    ids = ["nobody", "1001 ", "' OR '1'='1", 'x"; DROP TABLE user_infos; --']
    with concurrent.futures.ThreadPoolExecutor(len(ids)) as pool:
        replies = list(pool.map(lambda rid: calc(service_client, rid), ids))
    for rid, (status, _, body) in zip(ids, replies):
        assert (status, body) == (200, NO_RECORD_BODY), rid
        assert f"没有找到 {rid} 的记录\n" in liftpass_server.stdout()
    assert calc(service_client, "1001")[2] == found_body(floor_of("张伟", "A座 12层"))


def test_nineteen_byte_identifier_is_refused_without_stopping_the_service(liftpass_server,
                                                                          service_client):
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        waiting = pool.submit(calc, service_client, "x" * 18)
        time.sleep(0.5)
        for rid in ["1" * 19, "张伟张伟张伟a", "%41" * 19]:
            target = "/calc?request_id=" + (rid if "%" in rid else urllib.parse.quote(rid))
            (status, headers, body), elapsed = timed(service_client.request, "GET", target)
            assert (status, body) == (500, INTERNAL_ERROR_BODY), rid
            assert elapsed < 2
        assert waiting.result()[0:3:2] == (200, found_body(floor_of("eighteen", "bytes")))
    assert liftpass_server.proc.poll() is None
    assert calc(service_client, "x" * 20)[2] == found_body(floor_of("twenty", "bytes"))


def test_http_surface_redirects_and_not_found(liftpass_server, service_client):
    status, headers, body = service_client.request("GET", "/calc/?request_id=7")
    assert (status, headers["location"]) == (301, "/calc?request_id=7")
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert service_client.request("GET", "//")[1]["location"] == "/"
    for method, target in [("GET", "/unknown"), ("POST", "/calc"), ("GET", "/CALC"),
                           ("get", "/")]:
        status, headers, body = service_client.request(method, target)
        assert (status, body) == (404, NOT_FOUND_PAGE), (method, target)
        assert headers["content-type"] == "text/plain"
    status, headers, body = service_client.request("HEAD", "/")
    assert (status, body, headers["content-type"]) == (404, b"", "text/plain")
    reply = service_client.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    time.sleep(0.2)
    out = liftpass_server.stdout()
    assert '"/calc/?request_id=7"' not in out and '"*"' not in out
    assert re.search(r'\| 404 \|.*\| POST +"/calc"\n', out)
    assert re.search(r'\| 404 \|.*\| HEAD +"/"\n', out)


def test_access_log_line_layout(liftpass_server, service_client):
    service_client.request("GET", "/?q=%E4%B8%AD")
    out = liftpass_server.wait_output('"/?q=%E4%B8%AD"')
    line = [l for l in out.splitlines() if '"/?q=%E4%B8%AD"' in l][-1]
    assert re.fullmatch(
        r'\[\w+\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[\d.]+(ns|µs|ms|s) \|'
        r' {7}127\.0\.0\.1 \| GET {6}"/\?q=%E4%B8%AD"', line)
    assert "\x1b[" not in out, "no colours when standard output is a file"


def test_access_lines_of_requests_finishing_together_are_whole_and_in_order(liftpass_server,
                                                                            service_client):
    # Several connections send their pipelines at once, so that many requests finish
    # in the same turn of the server's loop and their lines leave together.
    connections, per_connection = 4, 6

    def target(c, n):
        return f"/{'nowhere' if n % 3 == 1 else ''}?c={c}&n={n}"

    socks = [service_client.connect() for _ in range(connections)]
    try:
        for c, sock in enumerate(socks):
            sock.sendall(b"".join(f"GET {target(c, n)} HTTP/1.1\r\nHost: t\r\n\r\n".encode()
                                  for n in range(per_connection)))
        for sock in socks:
            replies = b""
            # The last request of each pipeline is for "/": its body ends the replies.
            while replies.count(b"HTTP/1.1 ") < per_connection or \
                    not replies.endswith(INDEX_BODY):
                chunk = sock.recv(65536)
                assert chunk, "connection closed early"
                replies += chunk
            assert replies.count(b"HTTP/1.1 200 OK\r\n") == per_connection - 2
            assert replies.count(b"HTTP/1.1 404 Not Found\r\n") == 2
    finally:
        for sock in socks:
            sock.close()

    pattern = re.compile(r'\[\w+\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| (200|404) \|'
                         r' {0,12}[\d.]+(?:ns|µs|ms|s) \| {7}127\.0\.0\.1 \| GET {6}'
                         r'"(/(?:nowhere)?\?c=(\d)&n=(\d))"\n')
    deadline = time.monotonic() + 10
    while True:
        out = liftpass_server.stdout()
        ours = [line for line in out.splitlines(keepends=True) if '?c=' in line]
        if len(ours) >= connections * per_connection or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(ours) == connections * per_connection, ours
    seen = {c: [] for c in range(connections)}
    for line in ours:
        m = pattern.fullmatch(line)
        assert m, f"not a whole access line: {line!r}"
        status, path, c, n = m.group(1), m.group(2), int(m.group(3)), int(m.group(4))
        assert (status, path) == ("404" if n % 3 == 1 else "200", target(c, n))
        seen[c].append(n)
    # Each connection's lines come in the order of its requests.
    assert seen == {c: list(range(per_connection)) for c in range(connections)}


def test_lookup_failure_is_500_after_the_gate_and_serving_goes_on(fresh_db, make_config,
                                                                   start_server):
    server = start_server(make_config(fresh_db))  # no user table in it
    (status, _, body), elapsed = timed(calc, server.client, "1001")
    assert (status, body) == (500, INTERNAL_ERROR_BODY)
    assert elapsed >= 4
    assert re.search(r"查询 1001 的记录失败: .*42P01", server.stdout())
    assert b"42P01" not in body
    assert server.client.request("GET", "/")[0] == 200


def test_startup_failures_end_with_status_1(pg_cluster, tmp_path):
    cases = []
    # Nothing listens on the database port.
    cfg = tmp_path / "dial.json"
    write_config(cfg, pg_cluster, db_port=free_port())
    cases.append((cfg, r"连接数据库失败: failed to connect to `host=127\.0\.0\.1 user=liftpass "
                       r"database=liftpass`: dial error"))
    cfg = tmp_path / "root.json"
    write_config(cfg, pg_cluster, db_username="root")
    cases.append((cfg, "连接数据库失败: 为了确保数据库安全，不允许使用root或admin账号连接数据库，"
                       "请新建一个普通用户再连接"))
    for cfg, pattern in cases:
        proc = subprocess.run([BIN, "start", "-config", str(cfg)], capture_output=True,
                              timeout=60)
        out = proc.stdout.decode()
        assert proc.returncode == 1, out
        assert re.search(pattern, out), out
        assert "开始监听" not in out
        assert pg_cluster.password not in out + proc.stderr.decode()

    # The address is taken: the database part succeeds, listening fails.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cfg = tmp_path / "busy.json"
        write_config(cfg, pg_cluster, listen_addr=f"127.0.0.1:{taken.getsockname()[1]}")
        proc = subprocess.run([BIN, "start", "-config", str(cfg)], capture_output=True,
                              timeout=60)
    out = proc.stdout.decode()
    assert proc.returncode == 1
    assert re.search(r"开始监听: 127\.0\.0\.1:\d+\n.*监听端口失败: .*address already in use",
                     out, re.S), out
