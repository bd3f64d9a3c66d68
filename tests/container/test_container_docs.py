"""The container section of docs/deployment.md, run as it stands: every block marked
<!-- container_docs --> there, in order, in one shell, from a folder laid out as the page
assumes. That folder holds config.json for a PostgreSQL in a container of its own on
podman's default network, .local/7000/ as run-local leaves it (for the test's cluster on
127.0.0.1) and packaging/ with the compose files; the images are this build's, under the
name the page uses, and the page's PostgreSQL image for compose is one made here from
Debian's packages.

The commands use the ports 7000 and 9100 and the names the page gives; where something else
holds one of them, the test is skipped and says which."""

import json
import os
import re
import secrets
import shutil
import socket
import subprocess

import pytest

from container_support import REPO, limits, podman
from support.config import write_config
from support.constants import floor_of, found_body
from support.net import free_port
from support.polling import wait_until
from support.server import updatedb

MARK = "<!-- container_docs -->"
PAGE = REPO / "docs" / "deployment.md"
NAME = "liftpass:1.0.0"  # the image's name on the page
USER = ("1001", "张伟", "A座 12层 访客")  # run-local's first demo user, as the page adds it
CONTAINERS = ["liftpass", "liftpass-local", "packaging_liftpass_1", "packaging_postgres_1"]
SECRETS = ["liftpass-config", "liftpass-local"]


def marked_blocks(text):
    """The indented code blocks that follow the marker line, in order, unindented."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() != MARK:
            i += 1
            continue
        i += 1
        body = []
        while i < len(lines) and (lines[i].startswith("    ") or (not lines[i] and not body)):
            if lines[i]:
                body.append(lines[i][4:])
            i += 1
        assert body, f"a {MARK} line with no code block after it"
        blocks.append("\n".join(body))
    return blocks


def test_the_page_marks_its_commands():
    blocks = marked_blocks(PAGE.read_text(encoding="utf-8"))
    script = "\n".join(blocks)
    # Each item the page must keep: the limits, the stop time-out in the run command itself,
    # the secret instead of a group on the host, the host's network for 127.0.0.1, compose.
    for needed in ["/proc/sys/kernel/pid_max", "--stop-timeout 50", "podman secret create",
                   "--network host", "podman-compose -f packaging/compose.yaml up -d",
                   "down -t 50"]:
        assert needed in script, needed
    for run in re.findall(r"podman run (?:[^\n]*\\\n)*[^\n]*", script):
        assert '--ulimit "nofile=$n:$n" --ulimit "nproc=$p:$p"' in run, run
    assert "chgrp" not in script


def port_taken(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return True
    return False


@pytest.fixture
def page_names_free():
    """Skips when the page's ports or names are someone else's now."""
    taken = [str(p) for p in (7000, 9100) if port_taken(p)]
    taken += [c for c in CONTAINERS
              if podman("container", "exists", c, check=False).returncode == 0]
    taken += [s for s in SECRETS
              if podman("secret", "inspect", s, check=False).returncode == 0]
    if podman("volume", "exists", "packaging_db", check=False).returncode == 0:
        taken.append("volume packaging_db")
    if taken:
        pytest.skip(f"in use here, so the page's commands cannot run as written: {taken}")
    yield
    for c in CONTAINERS:
        podman("rm", "--force", "--time", "0", c, check=False)
    for s in SECRETS:
        podman("secret", "rm", s, check=False)
    podman("volume", "rm", "--force", "packaging_db", check=False)
    podman("network", "rm", "--force", "packaging_default", check=False)


@pytest.fixture
def named_image(image):
    """This build's image under the page's name; whatever had that name gets it back."""
    before = podman("image", "inspect", "--format", "{{.Id}}", NAME, check=False)
    podman("tag", image, NAME)
    yield NAME
    if before.returncode == 0:
        podman("tag", before.stdout.strip(), NAME)
    else:
        # Only that name: `podman untag IMAGE` alone would take every name off the image.
        podman("untag", image, f"localhost/{NAME}", check=False)


@pytest.fixture
def database_container(postgres_image):
    """A PostgreSQL in a container on podman's default network: (address, password)."""
    name = f"liftpass-docs-pg-{os.getpid()}"
    password = secrets.token_hex(12)
    podman("run", "--detach", "--name", name, *limits(), "--env", "POSTGRES_USER=liftpass",
           "--env", f"POSTGRES_PASSWORD={password}", "--env", "POSTGRES_DB=liftpass",
           "--health-interval", "disable", postgres_image)
    try:
        wait_until(lambda: podman("exec", name, "pg_isready", "-U", "liftpass", "-d", "liftpass",
                                  check=False).returncode == 0,
                   "PostgreSQL in its container", timeout=60)
        address = podman("inspect", "--format", "{{.NetworkSettings.IPAddress}}", name).stdout
        yield address.strip(), password
    finally:
        podman("rm", "--force", "--time", "0", name, check=False)


def test_the_pages_commands_work_as_written(page_names_free, named_image, database_container,
                                            postgres_image, pg_cluster, tmp_path):
    folder = tmp_path / "here"
    (folder / ".local" / "7000").mkdir(parents=True)
    container_config = REPO / "scripts" / "container-config"

    # config.json as the page describes it: the database in its container, every address of
    # the container, the image's other settings (written with scripts/container-config).
    address, password = database_container
    own = write_config(tmp_path / "own.json", pg_cluster, db_addr=address, db_port=5432,
                       db_username="liftpass", db_password=password, db_name="liftpass",
                       listen_addr="0.0.0.0:7000", admin_addr="0.0.0.0:9100")
    written = subprocess.run([str(container_config), str(own)], capture_output=True, text=True,
                             check=True).stdout
    (folder / "config.json").write_text(written)
    assert json.loads(written)["log_path"] == "/dev/null"

    # .local/7000/ as run-local leaves it: its configuration for the cluster on 127.0.0.1,
    # the table with the demo user, the admin port, and the container's configuration.
    admin_port = free_port()
    local = write_config(folder / ".local" / "7000" / "config.json", pg_cluster,
                         listen_addr="127.0.0.1:7000", admin_addr=f"127.0.0.1:{admin_port}",
                         log_path=str(folder / ".local" / "7000" / "liftpass.log"))
    updatedb(local, binary=os.path.join(os.environ["LIFTPASS_BUILD_DIR"], "liftpass"))
    pg_cluster.sql("INSERT INTO user_infos (id, name, user_data) VALUES (%s, %s, %s)", USER,
                   dbname=pg_cluster.dbname)
    (folder / ".local" / "7000" / "admin-port").write_text(f"{admin_port}\n")
    with open(folder / ".local" / "7000" / "container-config.json", "w") as out:
        subprocess.run([str(container_config), str(local)], stdout=out, check=True)

    (folder / "packaging").mkdir()
    for name in ("compose.yaml", "compose-config.json"):
        shutil.copy2(REPO / "packaging" / name, folder / "packaging" / name)

    script = "set -euo pipefail\n" + "\n".join(marked_blocks(PAGE.read_text(encoding="utf-8")))
    env = dict(os.environ, LIFTPASS_POSTGRES_IMAGE=postgres_image)
    run = subprocess.run(["bash", "-c", script], cwd=folder, env=env, capture_output=True,
                         text=True, timeout=600)
    out = run.stdout
    assert run.returncode == 0, f"exit {run.returncode}\n{out}\n{run.stderr}"

    # Ready three times: the service on its own network, on the host's, under compose.
    assert out.count("HTTP/1.1 200 OK") == 3, out
    found = found_body(floor_of(USER[1], USER[2])).decode()
    # The demo user, from run-local's database and from compose's.
    assert out.count(found) == 2, out
    # The stop waited for the drain: the program ended normally, not killed.
    assert re.search(r"^0$", out, re.M), out
    for c in CONTAINERS:
        assert podman("container", "exists", c, check=False).returncode != 0, f"{c} is left"
    for s in SECRETS:
        assert podman("secret", "inspect", s, check=False).returncode != 0, f"{s} is left"
