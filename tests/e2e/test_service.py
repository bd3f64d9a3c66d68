"""`liftpass start` end to end: the real binary, a real PostgreSQL, real HTTP on loopback."""

import concurrent.futures
import hashlib
import json
import re
import socket
import subprocess
import time
import urllib.parse

import pytest

from liftpass_server import BIN, Server, free_port, write_config
from pg_cluster import Cluster

USERS = [
    ("1001", "张伟", "A座 12层"),
    ("a b", "Li Na", "staff"),
    ("nulls", None, None),
    ("x" * 18, "eighteen", "bytes"),
    ("x" * 20, "twenty", "bytes"),
]

BAD_REQUEST = '{"success":false,"result":0,"message":"需要request_id参数"}'.encode()
NOT_FOUND = '{"success":false,"result":0,"message":"没有找到记录"}'.encode()
INTERNAL_ERROR = '{"success":false,"result":0,"message":"服务器内部错误"}'.encode()
JSON_TYPE = "application/json; charset=utf-8"
INDEX_TEXT = b"Todo: Create a nice homepage for this powerful api ;)"


def floor_of(name, data):
    digest = hashlib.sha256(f"19870615-{name or ''}-{data or ''}".encode()).digest()
    return digest[0] % 30


def found_body(floor):
    return ('{"success":true,"result":%d,"message":"查询成功"}' % floor).encode()


def calc(server, request_id):
    return server.request("GET", "/calc?request_id=" + urllib.parse.quote(request_id, safe=""))


def timed(fn, *args):
    start = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - start


@pytest.fixture(scope="module")
def cluster():
    c = Cluster().start()
    yield c
    c.remove()


@pytest.fixture(scope="module")
def server(cluster, tmp_path_factory):
    workdir = tmp_path_factory.mktemp("server")
    config = workdir / "config.json"
    write_config(config, cluster)
    subprocess.run([BIN, "updatedb", "-config", str(config)], check=True, capture_output=True)
    with cluster.connect(dbname=cluster.dbname) as conn, conn.cursor() as cur:
        cur.executemany("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USERS)
    s = Server(workdir, config).wait_listening()
    yield s
    s.stop()


def test_index_answers_fixed_text_whatever_the_query(server):
    for target in ["/", "/?request_id=1001", "/?x=%zz"]:
        status, headers, body = server.request("GET", target)
        assert (status, body) == (200, INDEX_TEXT)
        assert headers["content-type"] == "text/plain; charset=utf-8"
        assert headers["content-length"] == "53"
        assert "date" in headers


@pytest.mark.parametrize("target", [
    "/calc", "/calc?request_id=", "/calc?request_id", "/calc?request_id=%zz",
    "/calc?request_id=5;x=1", "/calc?Request_id=1001",
])
def test_missing_identifier_is_answered_400_at_once(server, target):
    (status, headers, body), elapsed = timed(server.request, "GET", target)
    assert (status, body) == (400, BAD_REQUEST)
    assert len(body) == 63
    assert headers["content-type"] == JSON_TYPE
    assert elapsed < 2, "must not wait at the gate"


def test_found_record_gets_its_floor_after_the_gate(server):
    (status, headers, body), elapsed = timed(calc, server, "1001")
    floor = floor_of("张伟", "A座 12层")
    assert (status, body) == (200, found_body(floor))
    assert headers["content-type"] == JSON_TYPE
    assert elapsed >= 4
    line = f"找到 1001 的记录: {floor}\n"
    assert line in server.stdout()
    log_file = open(server.config["log_path"], encoding="utf-8").read()
    assert line in log_file
    assert log_file.startswith(time.strftime("%Y/"))
    assert log_file.splitlines()[0].endswith(" 应用程序正在初始化...")


def test_concurrent_queries_are_released_four_seconds_apart(server):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        start = time.monotonic()
        futures = [pool.submit(timed, calc, server, rid) for rid in ("a b", "nulls")]
        time.sleep(0.5)
        # While both wait, the rest of the service answers at once.
        (status, _, body), elapsed = timed(server.request, "GET", "/calc")
        assert (status, body, elapsed < 2) == (400, BAD_REQUEST, True)
        (status, _, body), elapsed = timed(server.request, "GET", "/")
        assert (status, body, elapsed < 2) == (200, INDEX_TEXT, True)
        results = sorted((f.result()[1], f.result()[0]) for f in futures)
    (first, (s1, _, b1)), (second, (s2, _, b2)) = results
    assert 4 <= first < 6.5 and 8 <= second < 10.5, (first, second)
    assert sorted([b1, b2]) == sorted([found_body(floor_of("Li Na", "staff")),
                                       found_body(floor_of(None, None))])
    assert (s1, s2) == (200, 200)
    assert time.monotonic() - start >= 8


def test_unknown_and_hostile_identifiers_are_only_data(server):
    ids = ["nobody", "1001 ", "' OR '1'='1", 'x"; DROP TABLE user_infos; --']
    with concurrent.futures.ThreadPoolExecutor(len(ids)) as pool:
        replies = list(pool.map(lambda rid: calc(server, rid), ids))
    for rid, (status, _, body) in zip(ids, replies):
        assert (status, body) == (200, NOT_FOUND), rid
        assert f"没有找到 {rid} 的记录\n" in server.stdout()
    assert calc(server, "1001")[2] == found_body(floor_of("张伟", "A座 12层"))


def test_nineteen_byte_identifier_is_refused_without_stopping_the_service(server):
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        waiting = pool.submit(calc, server, "x" * 18)
        time.sleep(0.5)
        for rid in ["1" * 19, "张伟张伟张伟a", "%41" * 19]:
            target = "/calc?request_id=" + (rid if "%" in rid else urllib.parse.quote(rid))
            (status, headers, body), elapsed = timed(server.request, "GET", target)
            assert (status, body) == (500, INTERNAL_ERROR), rid
            assert elapsed < 2
        assert waiting.result()[0:3:2] == (200, found_body(floor_of("eighteen", "bytes")))
    assert server.proc.poll() is None
    assert calc(server, "x" * 20)[2] == found_body(floor_of("twenty", "bytes"))


def test_http_surface_redirects_and_not_found(server):
    status, headers, body = server.request("GET", "/calc/?request_id=7")
    assert (status, headers["location"]) == (301, "/calc?request_id=7")
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert server.request("GET", "//")[1]["location"] == "/"
    for method, target in [("GET", "/unknown"), ("POST", "/calc"), ("GET", "/CALC"),
                           ("get", "/")]:
        status, headers, body = server.request(method, target)
        assert (status, body) == (404, b"404 page not found"), (method, target)
        assert headers["content-type"] == "text/plain"
    status, headers, body = server.request("HEAD", "/")
    assert (status, body, headers["content-type"]) == (404, b"", "text/plain")
    reply = server.raw(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    time.sleep(0.2)
    out = server.stdout()
    assert '"/calc/?request_id=7"' not in out and '"*"' not in out
    assert re.search(r'\| 404 \|.*\| POST +"/calc"\n', out)
    assert re.search(r'\| 404 \|.*\| HEAD +"/"\n', out)


def test_access_log_line_layout(server):
    server.request("GET", "/?q=%E4%B8%AD")
    out = server.wait_output('"/?q=%E4%B8%AD"')
    line = [l for l in out.splitlines() if '"/?q=%E4%B8%AD"' in l][-1]
    assert re.fullmatch(
        r'\[\w+\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[\d.]+(ns|µs|ms|s) \|'
        r' {7}127\.0\.0\.1 \| GET {6}"/\?q=%E4%B8%AD"', line)
    assert "\x1b[" not in out, "no colours when standard output is a file"


def test_lookup_failure_is_500_after_the_gate_and_serving_goes_on(cluster, tmp_path):
    dbname = cluster.create_database()  # no user table in it
    config = tmp_path / "config.json"
    write_config(config, cluster, db_name=dbname)
    server = Server(tmp_path, config).wait_listening()
    try:
        (status, _, body), elapsed = timed(calc, server, "1001")
        assert (status, body) == (500, INTERNAL_ERROR)
        assert elapsed >= 4
        assert re.search(r"查询 1001 的记录失败: .*42P01", server.stdout())
        assert b"42P01" not in body
        assert server.request("GET", "/")[0] == 200
    finally:
        server.stop()


def test_startup_failures_end_with_status_1(cluster, tmp_path):
    cases = []
    # Nothing listens on the database port.
    cfg = tmp_path / "dial.json"
    write_config(cfg, cluster, db_port=free_port())
    cases.append((cfg, r"连接数据库失败: failed to connect to `host=127\.0\.0\.1 user=liftpass "
                       r"database=liftpass`: dial error"))
    cfg = tmp_path / "root.json"
    write_config(cfg, cluster, db_username="root")
    cases.append((cfg, "连接数据库失败: 为了确保数据库安全，不允许使用root或admin账号连接数据库，"
                       "请新建一个普通用户再连接"))
    for cfg, pattern in cases:
        proc = subprocess.run([BIN, "start", "-config", str(cfg)], capture_output=True,
                              timeout=60)
        out = proc.stdout.decode()
        assert proc.returncode == 1, out
        assert re.search(pattern, out), out
        assert "开始监听" not in out
        assert cluster.password not in out + proc.stderr.decode()

    # The address is taken: the database part succeeds, listening fails.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        cfg = tmp_path / "busy.json"
        write_config(cfg, cluster, listen_addr=f"127.0.0.1:{taken.getsockname()[1]}")
        proc = subprocess.run([BIN, "start", "-config", str(cfg)], capture_output=True,
                              timeout=60)
    out = proc.stdout.decode()
    assert proc.returncode == 1
    assert re.search(r"开始监听: 127\.0\.0\.1:\d+\n.*监听端口失败: .*address already in use",
                     out, re.S), out
