"""The one writer of configuration files for the binary, used by tests and benchmarks."""

import json
import pathlib

from support.net import free_port

# The package's configuration file, as installed in /etc/liftpass/config.json.
PACKAGED_CONFIG = pathlib.Path(__file__).resolve().parents[2] / "packaging/config.json"


def packaged_fields(**overrides):
    """The keys of the package's configuration beyond where the database and the log are and
    which port to listen on, which the throwaway set-up supplies: every opt-in key as the
    package turns it on, the admin listener on a free port. `overrides` replace keys."""
    fields = json.loads(PACKAGED_CONFIG.read_text())
    for key in ("db_addr", "db_port", "db_username", "db_password", "db_name", "listen_addr",
                "log_path"):
        del fields[key]
    fields["admin_addr"] = f"127.0.0.1:{free_port()}"
    fields.update(overrides)
    return fields


def write_config(path, cluster=None, **fields):
    """Writes a configuration file at `path` and returns its path.

    With a cluster the file starts from a working configuration: the cluster's normal
    role and database, a free port of 127.0.0.1 to listen on and a log file beside the
    configuration. `fields` then replace keys, and a field given as None leaves its key
    out. Without a cluster the file holds exactly `fields`.
    """
    path = pathlib.Path(path)
    config = {}
    if cluster is not None:
        config = {
            "db_addr": cluster.host,
            "db_port": cluster.port,
            "db_username": cluster.user,
            "db_password": cluster.password,
            "db_name": cluster.dbname,
            "listen_addr": f"127.0.0.1:{free_port()}",
            "log_path": str(path.parent / "liftpass.log"),
        }
    for key, value in fields.items():
        if value is None:
            config.pop(key, None)
        else:
            config[key] = value
    path.write_text(json.dumps(config, ensure_ascii=False, indent=4))
    return path
