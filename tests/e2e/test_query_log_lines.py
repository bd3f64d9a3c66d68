"""The query log lines carry the identifier with its control bytes escaped, so no identifier
can start a line of its own on standard output or in the log file; replies stay as they were."""

import concurrent.futures
import re

import pytest

from support.config import write_config
from support.constants import INTERNAL_ERROR_BODY, NO_RECORD_BODY, floor_of, found_body
from support.server import Server, updatedb

HEADER = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
NOT_FOUND = NO_RECORD_BODY
INTERNAL_ERROR = INTERNAL_ERROR_BODY


# (stored row id or None, request target, expected status and body, expected log message;
# for the failure line only its start, since the rest is the database's error text)
FOUND_FLOOR = floor_of("n", "d")
FOUND_BODY = found_body(FOUND_FLOOR)
CASES = [
    # The forgery from the field: a line break followed by a dated line of its own.
    ("x\r\ny", "/calc?request_id=x%0D%0Ay", (200, FOUND_BODY),
     "找到 x\\r\\ny 的记录: %d".encode() % FOUND_FLOOR),
    (None, "/calc?request_id=x%0D%0A2026/01/02+03:04:05+forged%0A", (200, NOT_FOUND),
     "没有找到 x\\r\\n2026/01/02 03:04:05 forged\\n 的记录".encode()),
    # Tab and non-ASCII stay verbatim; ESC and DEL are escaped. The invalid UTF-8 byte makes
    # the server refuse the statement, which takes the failure line.
    (None, "/calc?request_id=t%09%1B%5B2J%7F%E6%A5%BC%FF", (500, INTERNAL_ERROR),
     "查询 t\t\\x1b[2J\\x7f楼".encode() + b"\xff " + "的记录失败: ".encode()),
]
STARTUP_LINES = 4  # initialising, initialised, connecting, listening
QUERY_PREFIXES = tuple(p.encode() for p in ("找到 ", "没有找到 ", "查询 "))


def messages(data):
    """The messages of the process log lines in `data`, whose lines must all carry the
    header; the access lines of standard output are left out."""
    lines = data.split(b"\n")
    assert lines[-1] == b"", "the output ends in a line break"
    out = []
    for line in lines[:-1]:
        if line.startswith(b"[LIFTPASS] "):
            continue
        assert re.match(HEADER, line), line
        out.append(line[len(b"2026/01/02 03:04:05 "):])
    return out


@pytest.fixture(scope="module")
def server(pg_cluster, tmp_path_factory):
    workdir = tmp_path_factory.mktemp("log-lines")
    dbname = pg_cluster.create_database()
    config = workdir / "config.json"
    write_config(config, pg_cluster, db_name=dbname)
    updatedb(config)
    for row_id, _, _, _ in CASES:
        if row_id is not None:
            pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, 'n', 'd')",
                           (row_id,), dbname=dbname)
    s = Server(workdir, config).wait_listening()
    yield s
    s.stop()
    pg_cluster.drop_database(dbname)


def test_identifiers_cannot_start_a_log_line(server):
    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        replies = list(pool.map(lambda case: server.client.request("GET", case[1]), CASES))
    for (_, target, expected, _), (status, _, body) in zip(CASES, replies):
        assert (status, body) == expected, target

    stdout = messages(server.stdout_path.read_bytes())
    log_file = messages(open(server.config["log_path"], "rb").read())
    assert len(log_file) == STARTUP_LINES + len(CASES), log_file
    for stream in (stdout, log_file):
        query_lines = [m for m in stream if m.startswith(QUERY_PREFIXES)]
        assert len(query_lines) == len(CASES), query_lines
        for _, target, _, message in CASES:
            matches = [m for m in query_lines
                       if m == message or (message.endswith(b": ") and m.startswith(message))]
            assert len(matches) == 1, (target, query_lines)
    assert stdout[-len(CASES):] == log_file[-len(CASES):]
