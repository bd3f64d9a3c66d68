"""The .deb's files, modes, control data and conffiles, and lintian's verdict on it."""

import json
import re
import subprocess

from checked_run import run

DIR = "drwxr-xr-x"
FILES = {
    "./usr/bin/liftpass": "-rwxr-xr-x",
    "./lib/systemd/system/liftpass.service": "-rw-r--r--",
    "./lib/systemd/system/liftpass@.service": "-rw-r--r--",
    "./lib/systemd/system/liftpass.socket": "-rw-r--r--",
    "./lib/systemd/system/liftpass@.socket": "-rw-r--r--",
    # Holds the database password: root and the service group only (postinst sets the group).
    "./etc/liftpass/config.json": "-rw-r-----",
    "./etc/logrotate.d/liftpass": "-rw-r--r--",
    "./usr/share/doc/liftpass/copyright": "-rw-r--r--",
    "./usr/share/doc/liftpass/changelog.gz": "-rw-r--r--",
    "./usr/share/man/man1/liftpass.1.gz": "-rw-r--r--",
    "./usr/share/liftpass/prometheus/liftpass-alerts.yml": "-rw-r--r--",
    "./usr/share/liftpass/openapi.yaml": "-rw-r--r--",
    "./usr/share/doc/liftpass/runbook.md": "-rw-r--r--",
    "./usr/share/lintian/overrides/liftpass": "-rw-r--r--",
}
CONFFILES = ["/etc/liftpass/config.json", "/etc/logrotate.d/liftpass"]
SCRIPTS = ["postinst", "prerm", "postrm"]


def listing(args):
    """(mode, owner, path) for every entry of a tar listing in `tar tv` layout."""
    entries = []
    for line in run(*args).stdout.splitlines():
        fields = line.split()
        entries.append((fields[0], fields[1], fields[5]))
    return entries


def test_files_modes_and_owners(deb):
    entries = listing(["dpkg-deb", "-c", str(deb)])
    files = {path: mode for mode, _, path in entries if not mode.startswith("d")}
    assert files == FILES
    assert {owner for _, owner, _ in entries} == {"root/root"}
    assert {mode for mode, _, _ in entries if mode.startswith("d")} == {DIR}


def test_control_data(deb, package_root):
    fields = {name: run("dpkg-deb", "-f", str(deb), name).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Depends", "Suggests")}
    assert (fields["Package"], fields["Architecture"]) == ("liftpass", "amd64")
    # The program's version line ends in "v" and the major version.
    line = run(str(package_root / "usr/bin/liftpass"), "version").stdout
    assert line.startswith("电梯门禁卡程序 后端 v")
    assert fields["Version"].split(".")[0] == line.rsplit("v", 1)[1]
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    assert {"adduser", "libc6", "libpq5", "libssl3", "libstdc++6", "libsystemd0"} <= depends
    # pg_isready and psql, which the runbook's checks use.
    assert fields["Suggests"] == "postgresql-client"


def test_conffiles_and_maintainer_scripts(deb, tmp_path):
    control = tmp_path / "control"
    run("dpkg-deb", "-e", str(deb), str(control))
    assert (control / "conffiles").read_text().split() == CONFFILES
    modes = {path.removeprefix("./"): mode
             for mode, _, path in listing(["sh", "-c", f"dpkg-deb --ctrl-tarfile {deb} | tar tv"])}
    for script in SCRIPTS:
        assert modes[script] == "-rwxr-xr-x"
        run("sh", "-n", str(control / script))


def test_shipped_configuration(package_root):
    config = json.loads((package_root / "etc/liftpass/config.json").read_text())
    sample = json.loads(run(str(package_root / "usr/bin/liftpass"), "democonfig").stdout)
    # The sample's keys, the admin listener for health checks and metrics, the
    # time-outs of the service's port (nginx's defaults for the same phases), a deadline on
    # every database exchange, the TLS keys, empty (TLS off) until the operator fills
    # them in, the gate's shedding of what cannot be served in time, the server role left
    # to the environment, lookups tried again through a failover, and a drain on stop.
    assert list(config) == list(sample) + ["admin_addr", "header_timeout_seconds",
                                           "idle_timeout_seconds", "body_timeout_seconds",
                                           "db_timeout_seconds", "db_sslmode", "db_sslrootcert",
                                           "db_sslcert", "db_sslkey", "gate_max_wait_seconds",
                                           "gate_drop_abandoned", "db_target_session_attrs",
                                           "db_retry_seconds", "shutdown_grace_seconds"]
    assert [config[f"{phase}_timeout_seconds"] for phase in ("header", "idle", "body")] == [
        60, 75, 60]
    assert config["db_timeout_seconds"] == 10
    assert (config["db_target_session_attrs"], config["db_retry_seconds"]) == ("", 30)
    assert config["shutdown_grace_seconds"] == 30
    assert [config[k] for k in ("db_sslmode", "db_sslrootcert", "db_sslcert", "db_sslkey")] == \
        ["", "", "", ""]
    assert (config["gate_max_wait_seconds"], config["gate_drop_abandoned"]) == (40, 1)
    assert config["log_path"] == "/var/log/liftpass/liftpass.log"
    # The service has no capability, so it can listen on unprivileged ports only; the
    # admin side stays on loopback.
    assert int(config["listen_addr"].rpartition(":")[2]) > 1024
    host, _, port = config["admin_addr"].rpartition(":")
    assert (host, int(port) > 1024) == ("127.0.0.1", True)


def test_lintian_reports_no_errors(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", "--info", str(deb)],
                            capture_output=True, text=True)
    print(result.stdout)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not [line for line in result.stdout.splitlines() if line.startswith("E:")]


def test_shipped_alerting_rules_load(package_root, tmp_path):
    rules = package_root / "usr/share/liftpass/prometheus/liftpass-alerts.yml"
    # The configuration docs/operations.md gives, with the rules where this test unpacked them.
    config = tmp_path / "prometheus.yml"
    config.write_text(f"rule_files:\n  - {rules}\n"
                      "scrape_configs:\n  - job_name: liftpass\n"
                      "    static_configs: [{targets: ['127.0.0.1:9100']}]\n")
    result = subprocess.run(["promtool", "check", "config", str(config)], capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    found = re.search(r"SUCCESS: (\d+) rules found", result.stdout)
    assert found and int(found[1]) > 0, result.stdout
    # Without a runbook address of the operator's, every alert's annotation points at the
    # runbook the package ships beside them.
    text = rules.read_text()
    assert text.count("/usr/share/doc/liftpass/runbook.md{{ end }}#") == text.count("- alert: ")
    assert (package_root / "usr/share/doc/liftpass/runbook.md").is_file()


def test_shipped_http_description(deb, package_root):
    """The package carries the HTTP description of this source, for this version."""
    import pathlib

    import yaml

    shipped = package_root / "usr/share/liftpass/openapi.yaml"
    source = pathlib.Path(__file__).resolve().parents[2] / "docs" / "openapi.yaml"
    assert shipped.read_bytes() == source.read_bytes()
    version = run("dpkg-deb", "-f", str(deb), "Version").stdout.strip()
    assert yaml.safe_load(shipped.read_text(encoding="utf-8"))["info"]["version"] == version
