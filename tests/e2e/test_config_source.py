"""A configuration source that never ends, or is far too large, is refused after 64 MiB
with the read failure line and status 1; it never runs the process out of memory."""

import os
import re
import subprocess
import threading
import time

import pytest

BIN = os.environ.get("LIFTPASS_BIN", "")
WELCOME = "欢迎使用电梯门禁卡程序后端api"
HEADER = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
LIMIT = 64 << 20
# Far above what reading 64 MiB needs. A reader without a bound is stopped here, so that
# it fails the test instead of exhausting the machine's memory.
MEMORY_CEILING = 512 << 20


def resident_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_watched(args, workdir):
    """Runs the binary to its end: (status, stdout, stderr, peak resident bytes)."""
    out, err = workdir / "stdout", workdir / "stderr"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen([BIN, *args], stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        peak = 0
        while proc.poll() is None:
            peak = max(peak, resident_bytes(proc.pid))
            if peak > MEMORY_CEILING:
                proc.kill()
            time.sleep(0.01)
    return proc.returncode, out.read_bytes(), err.read_bytes(), peak


def log_messages(data):
    lines = data.decode().splitlines()
    for line in lines:
        assert re.match(HEADER, line), line
    return [re.sub("^" + HEADER, "", line) for line in lines]


def expect_too_long(result, path):
    status, stdout, stderr, peak = result
    assert peak <= MEMORY_CEILING, "read without a bound"
    assert (status, stdout) == (1, b"")
    assert log_messages(stderr) == [WELCOME, "读取配置文件： " + path,
                                    f"读取配置文件失败: read {path}: longer than 64 MiB"]


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return str(path)


@pytest.mark.parametrize("command", ["updatedb", "start"])
def test_endless_device(command, tmp_path):
    expect_too_long(run_watched([command, "-config", "/dev/zero"], tmp_path), "/dev/zero")


@pytest.mark.parametrize("size", [LIMIT + 1, 16 << 30])
def test_file_larger_than_the_limit(size, tmp_path):
    path = sparse_file(tmp_path / "huge.json", size)
    expect_too_long(run_watched(["updatedb", "-config", path], tmp_path), path)


def test_file_of_exactly_the_limit_is_read_and_decoded(tmp_path):
    path = sparse_file(tmp_path / "zeros.json", LIMIT)
    status, stdout, stderr, _ = run_watched(["updatedb", "-config", path], tmp_path)
    assert (status, stdout) == (1, b"")
    messages = log_messages(stderr)
    assert messages[:2] == [WELCOME, "读取配置文件： " + path]
    assert messages[2].startswith("解析配置文件失败: ")
    assert len(messages) == 3


def test_pipe_whose_writer_never_stops(tmp_path):
    fifo = tmp_path / "config.fifo"
    os.mkfifo(fifo)

    def write_forever():
        fd = os.open(fifo, os.O_WRONLY)  # waits for the program to open its end
        try:
            while True:
                os.write(fd, b" " * 65536)
        except BrokenPipeError:
            pass  # the program stopped reading
        finally:
            os.close(fd)

    writer = threading.Thread(target=write_forever)
    writer.start()
    try:
        result = run_watched(["updatedb", "-config", str(fifo)], tmp_path)
    finally:
        # Should the program never have opened the pipe, let the writer's open return.
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join()
    expect_too_long(result, str(fifo))
