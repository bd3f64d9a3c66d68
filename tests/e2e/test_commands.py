"""The command front end, driven through the built binary: dispatch, usage, version,
sample configuration, -config parsing, configuration load failures and the log file.
None of these needs a database."""

import os
import re
import subprocess

import pytest

from support.config import write_config
from support.server import BIN

WELCOME = "欢迎使用电梯门禁卡程序后端api"
HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
USAGE_FORMAT = (
    "\n门禁卡程序 后端\n使用方式:\n%s start -config \"配置文件路径\"\n开始运行程序\n\n"
    "%s updatedb -config \"配置文件路径\"\n"
    "开始更新数据库。会自动创建表结构和索引，但是数据还是需要你自己导入\n\n"
    "%s democonfig\n生成示例配置文件\n\n%s version\n查看版本号\n\n"
)
SAMPLE = (
    '{\n    "db_addr": "127.0.0.1",\n    "db_port": 5432,\n    "db_username": "user1",\n'
    '    "db_password": "SAMPLE_DATABASE_SECRET",\n    "db_name": "app_database",\n'
    '    "listen_addr": "0.0.0.0:7000",\n    "log_path": "/var/log/liftpass.log"\n}'
)


def help_text(name):
    return f'Usage of {name}:\n  -config string\n    \t配置文件路径 (default "config.json")\n'


def run(args, cwd=None, argv0=None, timeout=60):
    argv = [argv0 or BIN] + list(args)
    return subprocess.run(argv, executable=BIN, cwd=cwd, capture_output=True, timeout=timeout)


def log_lines(data):
    """Splits process log output into messages, checking every line's header."""
    text = data.decode()
    lines = text.splitlines()
    for line in lines:
        assert re.match(HEADER, line), line
    return [re.sub("^" + HEADER, "", line) for line in lines]


@pytest.fixture(scope="module", autouse=True)
def binary():
    assert BIN and os.access(BIN, os.X_OK), "LIFTPASS_BIN must name the built program"


# --- dispatch and printing commands -------------------------------------------------


@pytest.mark.parametrize(
    "args", [[], ["Start"], ["START"], ["start "], [" version"], ["versionx"], ["help"], [""]]
)
def test_missing_or_unknown_word_prints_usage_and_fails(args):
    r = run(args)
    assert r.returncode == 1
    assert r.stdout == (USAGE_FORMAT % ((BIN,) * 4)).encode()
    assert r.stderr == b""


def test_usage_shows_program_path_exactly_as_given():
    odd = "./odd %s path"
    r = run([], argv0=odd)
    assert r.returncode == 1
    assert r.stdout == (USAGE_FORMAT % ((odd,) * 4)).encode()


@pytest.mark.parametrize("extra", [[], ["-config", "x"], ["anything", "--bogus"]])
def test_version_prints_line_without_newline(extra):
    r = run(["version"] + extra)
    assert (r.returncode, r.stdout, r.stderr) == (0, "电梯门禁卡程序 后端 v1".encode(), b"")


def test_democonfig_prints_sample_exactly_and_touches_nothing(tmp_path):
    r = run(["democonfig", "-config", "nope"], cwd=tmp_path)
    assert (r.returncode, r.stdout.decode(), r.stderr) == (0, SAMPLE, b"")
    assert list(tmp_path.iterdir()) == []


# --- option parsing ------------------------------------------------------------------


@pytest.mark.parametrize("command", ["start", "updatedb"])
@pytest.mark.parametrize(
    "args,message",
    [
        (["-config"], "flag needs an argument: -config"),
        (["--config"], "flag needs an argument: -config"),
        (["-bogus"], "flag provided but not defined: -bogus"),
        (["--Config=x"], "flag provided but not defined: -Config"),
        (["---config", "x"], "bad flag syntax: ---config"),
        (["-=x"], "bad flag syntax: -=x"),
    ],
)
def test_option_errors_exit_2_with_message_and_help(command, args, message):
    r = run([command] + args)
    assert r.returncode == 2
    assert r.stdout == b""
    text = r.stderr.decode()
    first, rest = text.split("\n", 1)
    assert re.fullmatch(HEADER + WELCOME, first)
    assert rest == message + "\n" + help_text(command)


@pytest.mark.parametrize("command", ["start", "updatedb"])
@pytest.mark.parametrize("flag", ["-h", "--help", "-help"])
def test_help_exits_0_after_welcome(command, flag):
    r = run([command, flag, "-bogus"])
    assert r.returncode == 0
    assert r.stdout == b""
    first, rest = r.stderr.decode().split("\n", 1)
    assert re.fullmatch(HEADER + WELCOME, first)
    assert rest == help_text(command)


# --- configuration load failures -------------------------------------------------


def expect_config_failure(r, path, failure):
    assert r.returncode == 1
    assert r.stdout == b""
    assert log_lines(r.stderr) == [WELCOME, "读取配置文件： " + path, failure]


@pytest.mark.parametrize("command", ["start", "updatedb"])
def test_default_config_path_missing(command, tmp_path):
    r = run([command], cwd=tmp_path)
    expect_config_failure(
        r, "config.json", "读取配置文件失败: open config.json: no such file or directory"
    )


@pytest.mark.parametrize("command", ["start", "updatedb"])
def test_config_path_is_a_directory(command, tmp_path):
    d = tmp_path / "conf.d"
    d.mkdir()
    r = run([command, "--config=" + str(d)])
    expect_config_failure(r, str(d), f"读取配置文件失败: read {d}: is a directory")


def test_config_unreadable(tmp_path):
    if os.geteuid() == 0:
        pytest.skip("file permissions do not bind root")
    p = tmp_path / "secret.json"
    p.write_text("{}")
    p.chmod(0)
    r = run(["start", "-config", str(p)])
    expect_config_failure(r, str(p), f"读取配置文件失败: open {p}: permission denied")


@pytest.mark.parametrize("command", ["start", "updatedb"])
@pytest.mark.parametrize(
    "body,description",
    [
        ("", "unexpected end of JSON input"),
        ('{"log_path": "%s"', "unexpected end of JSON input"),
        ('{"log_path": "%s"} x', "invalid character 'x' after top-level value"),
        ('\ufeff{"log_path": "%s"}', "invalid character 'ï' looking for beginning of value"),
        ('{"log_path": "%s", "db_port": "5432"}',
         "cannot unmarshal string into ServerConfig.db_port of type int64"),
        ('{"log_path": "%s", "db_port": 5e3}',
         "cannot unmarshal number 5e3 into ServerConfig.db_port of type int64"),
        ('["%s"]', "cannot unmarshal array into value of type ServerConfig"),
        # Decodes, but no connection can wait a negative time.
        ('{"log_path": "%s", "idle_timeout_seconds": -1}',
         "idle_timeout_seconds is -1: it may not be negative (0 or no key means no limit)"),
        ('{"log_path": "%s", "body_timeout_seconds": 60, "Header_Timeout_Seconds": -60}',
         "header_timeout_seconds is -60: it may not be negative (0 or no key means no limit)"),
    ],
)
def test_malformed_config_is_fatal_and_creates_no_log(command, body, description, tmp_path):
    log = tmp_path / "app.log"
    conf = tmp_path / "c.json"
    conf.write_text(body.replace("%s", str(log)) if "%s" in body else body)
    r = run([command, "-config", str(conf)])
    expect_config_failure(r, str(conf), "解析配置文件失败: " + description)
    assert not log.exists()


# --- start: the log file -----------------------------------------------------------


@pytest.mark.parametrize(
    "where,reason",
    [
        ("missing-dir/app.log", "no such file or directory"),
        ("", "no such file or directory"),
        # The system would see only "app" and write to that file instead.
        ("app\0.log", "invalid argument"),
    ],
)
def test_start_with_unopenable_log_file_fails_before_any_work(where, reason, tmp_path):
    log_path = str(tmp_path / where) if where else ""
    conf = str(write_config(tmp_path / "c.json", log_path=log_path, db_port=0))
    r = run(["start", "-config", conf])
    assert r.returncode == 1
    assert r.stdout == f"写入日志文件失败: open {log_path}: {reason}\n".encode()
    assert log_lines(r.stderr) == [WELCOME, "读取配置文件： " + conf]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.json"]


def test_start_log_file_gets_lines_from_initialisation_on_and_is_appended(tmp_path):
    log = tmp_path / "app.log"
    log.write_text("earlier line\n")
    conf = str(write_config(
        tmp_path / "c.json",
        db_addr="127.0.0.1",
        db_port=0,
        db_username="someone",
        db_password="pw-never-shown-9c1",
        db_name="d",
        listen_addr="127.0.0.1:0",
        log_path=str(log),
    ))
    for run_no in (1, 2):
        r = run(["start", "-config", conf], timeout=120)
        assert r.returncode == 1
        assert log_lines(r.stderr) == [WELCOME, "读取配置文件： " + conf]
        out = log_lines(r.stdout)
        assert out[:2] == ["应用程序正在初始化...", "应用程序初始化成功"]
        assert out[-1].startswith("连接数据库失败: cannot parse ")
        assert b"pw-never-shown-9c1" not in r.stdout + r.stderr
        body = log.read_bytes()
        assert body.startswith(b"earlier line\n")
        file_lines = log_lines(body[len(b"earlier line\n"):])
        # Every run appends exactly the lines it wrote to standard output.
        assert file_lines == out * run_no


# --- updatedb ------------------------------------------------------------------------


def test_updatedb_reports_failure_on_stderr_and_never_opens_log_file(tmp_path):
    log = tmp_path / "never.log"
    conf = str(write_config(tmp_path / "c.json", db_addr="127.0.0.1", db_port=0,
                            db_username="someone", db_name="d", log_path=str(log)))
    r = run(["updatedb", "-config", conf])
    assert r.returncode == 1
    assert r.stdout == b""
    lines = log_lines(r.stderr)
    assert lines[:2] == [WELCOME, "读取配置文件： " + conf]
    assert lines[-1].startswith("更新数据库失败: cannot parse ")
    assert not log.exists()


def test_log_file_keeps_every_line_when_standard_output_refuses_writes(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full on this system")
    log = tmp_path / "app.log"
    conf = str(write_config(tmp_path / "c.json", db_addr="127.0.0.1", db_port=0,
                            log_path=str(log)))
    with open("/dev/full", "wb") as full:
        r = subprocess.run([BIN, "start", "-config", conf], stdout=full,
                           stderr=subprocess.PIPE, timeout=120)
    assert r.returncode == 1
    lines = log_lines(log.read_bytes())
    assert lines[:2] == ["应用程序正在初始化...", "应用程序初始化成功"]
    assert lines[-1].startswith("连接数据库失败: cannot parse ")
