"""`liftpass updatedb` against a real PostgreSQL server: connection failures and their
texts, the outside settings, and the migration of the table "user_infos"."""

import os
import socket
import subprocess

import pytest

from support.server import BIN

REFUSAL = "为了确保数据库安全，不允许使用root或admin账号连接数据库，请新建一个普通用户再连接"
SUCCESS = "更新数据库成功"
FAILED = "更新数据库失败: "


def run_updatedb(config_path, **env_vars):
    """Runs the binary with a PostgreSQL-free environment plus `env_vars`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env.update(env_vars)
    return subprocess.run([BIN, "updatedb", "-config", str(config_path)], capture_output=True,
                          text=True, timeout=60, env=env, cwd=config_path.parent)


def assert_failure(proc, text, secret):
    """Exit 1 with the failure line carrying exactly `text`; the secret appears nowhere."""
    assert proc.returncode == 1, proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[-1].endswith(FAILED + text), proc.stderr
    assert secret not in proc.stdout + proc.stderr


def assert_success(proc):
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.splitlines()[-1].endswith(SUCCESS), proc.stderr


def parse_prefix(port, user="liftpass", dbname="liftpass", host="127.0.0.1"):
    return (f"cannot parse `host='{host}' user='{user}' password=xxxxx dbname='{dbname}' "
            f"port={port} sslmode=disable TimeZone=Asia/Shanghai`: ")


def connect_prefix(host, user, dbname):
    return f"failed to connect to `host={host} user={user} database={dbname}`: "


# --- what the server saw ---------------------------------------------------------

AUDIT_SETUP = """
CREATE SCHEMA audit;
CREATE TABLE audit.ddl (n serial, tag text, app text, tz text, usr text);
CREATE FUNCTION audit.log_ddl() RETURNS event_trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
  INSERT INTO audit.ddl (tag, app, tz, usr)
  VALUES (tg_tag, current_setting('application_name'), current_setting('TimeZone'), session_user);
END $$;
CREATE EVENT TRIGGER log_ddl ON ddl_command_end EXECUTE FUNCTION audit.log_ddl();
"""


@pytest.fixture
def audited_db(pg_cluster, fresh_db):
    """A fresh database that records every schema change with the session's settings."""
    pg_cluster.sql(AUDIT_SETUP, dbname=fresh_db)
    return fresh_db


def ddl_log(cluster, db):
    return cluster.sql("SELECT tag, app, tz, usr FROM audit.ddl ORDER BY n", dbname=db)


def table_state(cluster, db):
    """Columns, constraints and indexes of public.user_infos."""
    columns = cluster.sql(
        "SELECT column_name, format_type(a.atttypid, a.atttypmod), is_nullable, column_default "
        "FROM information_schema.columns c JOIN pg_attribute a ON a.attrelid = "
        "'public.user_infos'::regclass AND a.attname = c.column_name "
        "WHERE table_schema = 'public' AND table_name = 'user_infos' ORDER BY ordinal_position",
        dbname=db)
    constraints = cluster.sql(
        "SELECT contype, pg_get_constraintdef(oid) FROM pg_constraint "
        "WHERE conrelid = 'public.user_infos'::regclass ORDER BY 1, 2", dbname=db)
    indexes = cluster.sql(
        "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' AND "
        "tablename = 'user_infos' ORDER BY 1", dbname=db)
    return columns, constraints, indexes


CREATED_COLUMNS = [("id", "text", "NO", None), ("name", "text", "YES", None),
                   ("user_data", "text", "YES", None)]
CREATED_INDEXES = [
    ("idx_user_infos_id", "CREATE INDEX idx_user_infos_id ON public.user_infos USING btree (id)"),
    ("user_infos_pkey",
     "CREATE UNIQUE INDEX user_infos_pkey ON public.user_infos USING btree (id)"),
]


# --- account refusal -------------------------------------------------------------

@pytest.mark.parametrize("user", ["root", "admin"])
def test_root_and_admin_are_refused_before_connecting(make_config, user):
    proc = run_updatedb(make_config(db_username=user, db_port=1))
    assert_failure(proc, REFUSAL, "pw-")
    assert "开始连接数据库" not in proc.stderr


@pytest.mark.parametrize("user", ["Root", "ADMIN", "root ", "administrator"])
def test_similar_names_reach_the_server(make_config, pg_cluster, user):
    proc = run_updatedb(make_config(db_username=user))
    assert "开始连接数据库 127.0.0.1:%d" % pg_cluster.port in proc.stderr
    assert_failure(proc, connect_prefix("127.0.0.1", user, "liftpass") +
                   f'server error (FATAL: password authentication failed for user "{user}" '
                   "(SQLSTATE 28P01))", pg_cluster.password)


# --- settings that cannot be read ----------------------------------------------------

@pytest.mark.parametrize("port", [0, None, -5, 65536])
def test_port_outside_range(make_config, pg_cluster, port):
    proc = run_updatedb(make_config(db_port=port))
    assert_failure(proc, parse_prefix(port or 0) + "invalid port (outside range)",
                   pg_cluster.password)


@pytest.mark.parametrize("name,value,text", [
    ("PGCONNECT_TIMEOUT", "abc", 'invalid connect_timeout (invalid syntax: "abc")'),
    ("PGCONNECT_TIMEOUT", "-3", "invalid connect_timeout (negative timeout)"),
    ("PGTARGETSESSIONATTRS", "bogus", "unknown target_session_attrs value: bogus"),
    ("PGSERVICE", "nosuchservice",
     'failed to read service (definition of service "nosuchservice" not found)'),
])
def test_faulty_outside_settings(make_config, pg_cluster, tmp_path, name, value, text):
    proc = run_updatedb(make_config(), **{name: value, "PGSERVICEFILE": str(tmp_path / "none"),
                                           "PGSYSCONFDIR": str(tmp_path)})
    assert_failure(proc, parse_prefix(pg_cluster.port) + text, pg_cluster.password)


# --- connection failures ---------------------------------------------------------------

def test_unresolvable_and_empty_hosts(make_config, pg_cluster):
    for host in ["no-such-host.invalid", ""]:
        proc = run_updatedb(make_config(db_addr=host))
        assert proc.returncode == 1
        assert pg_cluster.password not in proc.stderr
        line = proc.stderr.splitlines()[-1]
        assert (FAILED + connect_prefix(host, "liftpass", "liftpass") +
                "hostname resolving error (") in line, line
        assert line.endswith(")")


def test_nothing_listening(make_config, pg_cluster):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = run_updatedb(make_config(db_port=port))
    assert_failure(proc, connect_prefix("127.0.0.1", "liftpass", "liftpass") +
                   f"dial error (dial tcp 127.0.0.1:{port}: connect: connection refused)",
                   pg_cluster.password)


def test_server_refusals(make_config, pg_cluster):
    noconnect = pg_cluster.create_database()
    pg_cluster.revoke_connect(noconnect, pg_cluster.user)
    cases = [
        (dict(db_password="wrong-password"),
         'FATAL: password authentication failed for user "liftpass" (SQLSTATE 28P01)',
         "liftpass"),
        (dict(db_name="no_such_db"), 'FATAL: database "no_such_db" does not exist (SQLSTATE 3D000)',
         "no_such_db"),
        (dict(db_name=noconnect),
         f'FATAL: permission denied for database "{noconnect}" (SQLSTATE 42501)', noconnect),
    ]
    for overrides, server_text, dbname in cases:
        proc = run_updatedb(make_config(**overrides))
        assert_failure(proc, connect_prefix("127.0.0.1", "liftpass", dbname) +
                       f"server error ({server_text})", pg_cluster.password)
        assert "wrong-password" not in proc.stderr


def test_connect_timeout_from_environment(make_config, pg_cluster):
    # A listener that accepts and never answers: only the time-out ends the start-up.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        proc = run_updatedb(make_config(db_port=port), PGCONNECT_TIMEOUT="1")
    assert_failure(proc, connect_prefix("127.0.0.1", "liftpass", "liftpass") +
                   "failed to receive message (timeout expired)", pg_cluster.password)


# --- passwords and the environment -------------------------------------------------------

def test_awkward_password_is_sent_as_configured(make_config, pg_cluster):
    role, password = "awkward_role", "a b 'c' \"d\" \\e\\\\ f=g"
    pg_cluster.create_role(role, password)
    db = pg_cluster.create_database(owner=role)
    proc = run_updatedb(make_config(dbname=db, db_username=role, db_password=password))
    assert_success(proc)
    assert password not in proc.stderr + proc.stdout


def test_application_name_and_time_zone(make_config, pg_cluster, audited_db):
    assert_success(run_updatedb(make_config(dbname=audited_db), PGAPPNAME="liftpass-e2e"))
    log = ddl_log(pg_cluster, audited_db)
    assert [row[0] for row in log] == ["CREATE TABLE", "CREATE INDEX"]
    assert {row[1:] for row in log} == {("liftpass-e2e", "Asia/Shanghai", "liftpass")}


def test_other_postgres_variables_change_nothing(make_config, pg_cluster, audited_db):
    junk = {name: "junk" for name in [
        "PGHOST", "PGHOSTADDR", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGOPTIONS",
        "PGCLIENTENCODING", "PGSSLMODE", "PGGSSENCMODE", "PGREQUIREPEER", "PGKRBSRVNAME",
        "PGCHANNELBINDING", "PGDATESTYLE", "PGGEQO"]}
    junk.update(PGTZ="UTC", PGPORT="1", PGHOSTADDR="192.0.2.1")
    assert_success(run_updatedb(make_config(dbname=audited_db), **junk))
    log = ddl_log(pg_cluster, audited_db)
    assert [row[0] for row in log] == ["CREATE TABLE", "CREATE INDEX"]
    assert {row[2:] for row in log} == {("Asia/Shanghai", "liftpass")}


def test_password_file_is_used_when_the_password_is_empty(make_config, pg_cluster, tmp_path):
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"127.0.0.1:{pg_cluster.port}:*:liftpass:{pg_cluster.password}\n")
    passfile.chmod(0o600)
    proc = run_updatedb(make_config(db_password=""), PGPASSFILE=str(passfile))
    assert_success(proc)
    assert pg_cluster.password not in proc.stderr


# --- the migration ---------------------------------------------------------------------

# The log file is not used by updatedb, so a path that cannot be opened does not matter.
@pytest.mark.parametrize("log_path", ["", "/nonexistent-dir/liftpass.log"])
def test_empty_database_gets_exactly_the_table_and_index(make_config, pg_cluster, audited_db,
                                                         log_path):
    assert_success(run_updatedb(make_config(dbname=audited_db, log_path=log_path)))
    columns, constraints, indexes = table_state(pg_cluster, audited_db)
    assert columns == CREATED_COLUMNS
    assert constraints == [("p", "PRIMARY KEY (id)")]
    assert indexes == CREATED_INDEXES


def test_second_run_changes_nothing(make_config, pg_cluster, audited_db):
    config = make_config(dbname=audited_db)
    assert_success(run_updatedb(config))
    before = table_state(pg_cluster, audited_db), ddl_log(pg_cluster, audited_db)
    assert_success(run_updatedb(config))
    assert (table_state(pg_cluster, audited_db), ddl_log(pg_cluster, audited_db)) == before


PRIMARY_KEY = [("p", "PRIMARY KEY (id)")]


@pytest.mark.parametrize("setup,expect_tags,check,expect_constraints", [
    # The three columns but no index: only the index is added.
    ('CREATE TABLE user_infos (id text PRIMARY KEY, name text, user_data text)',
     ["CREATE INDEX"], lambda cols: cols == CREATED_COLUMNS, PRIMARY_KEY),
    # name varchar(100): becomes text, values kept (checked below).
    ('CREATE TABLE user_infos (id text PRIMARY KEY, name varchar(100), user_data text);'
     "INSERT INTO user_infos VALUES ('1', 'Ann', 'x'), ('2', NULL, NULL)",
     ["ALTER TABLE", "CREATE INDEX"], lambda cols: cols == CREATED_COLUMNS, PRIMARY_KEY),
    # A column that is not text and not nullable: the type changes, then the nulls are allowed.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text, user_data varchar(9) NOT NULL);"
     "INSERT INTO user_infos VALUES ('1', 'Ann', 'x')",
     ["ALTER TABLE", "ALTER TABLE", "CREATE INDEX"], lambda cols: cols == CREATED_COLUMNS,
     PRIMARY_KEY),
    # A default makes the column due for adjusting: nulls allowed, the default stays.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text NOT NULL DEFAULT 'n', "
     "user_data text)",
     ["ALTER TABLE", "CREATE INDEX"],
     lambda cols: cols == [CREATED_COLUMNS[0], ("name", "text", "YES", "'n'::text"),
                           CREATED_COLUMNS[2]], PRIMARY_KEY),
    # A text column that only refuses nulls is left as it is.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text NOT NULL, user_data text)",
     ["CREATE INDEX"],
     lambda cols: cols == [CREATED_COLUMNS[0], ("name", "text", "NO", None), CREATED_COLUMNS[2]],
     PRIMARY_KEY),
    # The column's own unique constraint under the expected name is dropped.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text, "
     "user_data text CONSTRAINT uni_user_infos_user_data UNIQUE)",
     ["ALTER TABLE", "CREATE INDEX"], lambda cols: cols == CREATED_COLUMNS, PRIMARY_KEY),
    # Without user_data: a nullable text column is added.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text);"
     "INSERT INTO user_infos VALUES ('1', 'Ann'), ('2', NULL)",
     ["ALTER TABLE", "CREATE INDEX"], lambda cols: cols == CREATED_COLUMNS, PRIMARY_KEY),
    # Without id: a plain text column, no key.
    ("CREATE TABLE user_infos (name text, user_data text)",
     ["ALTER TABLE", "CREATE INDEX"],
     lambda cols: cols == CREATED_COLUMNS[1:] + [("id", "text", "YES", None)], []),
    # An extra column is kept.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text, age integer DEFAULT 7, "
     "user_data text)",
     ["CREATE INDEX"],
     lambda cols: cols == CREATED_COLUMNS[:2] + [("age", "integer", "YES", "7")] +
     CREATED_COLUMNS[2:], PRIMARY_KEY),
])
def test_existing_tables_are_completed(make_config, pg_cluster, audited_db, setup, expect_tags,
                                       check, expect_constraints):
    pg_cluster.sql(setup, dbname=audited_db, user=pg_cluster.user)
    rows_before = pg_cluster.sql("SELECT name FROM user_infos ORDER BY name", dbname=audited_db)
    changes_before = len(ddl_log(pg_cluster, audited_db))
    assert_success(run_updatedb(make_config(dbname=audited_db)))
    columns, constraints, indexes = table_state(pg_cluster, audited_db)
    assert check(columns), columns
    assert constraints == expect_constraints
    assert indexes == [i for i in CREATED_INDEXES if expect_constraints or "pkey" not in i[0]]
    assert [row[0] for row in ddl_log(pg_cluster, audited_db)[changes_before:]] == expect_tags
    assert pg_cluster.sql("SELECT name FROM user_infos ORDER BY name",
                          dbname=audited_db) == rows_before


@pytest.mark.parametrize("setup,text", [
    # A view is no table to the table test, so the creation finds the name taken.
    ("CREATE VIEW user_infos AS SELECT 'x'::text AS id",
     'ERROR: relation "user_infos" already exists (SQLSTATE 42P07)'),
    # A unique constraint of the column's own under another name cannot be dropped by name.
    ("CREATE TABLE user_infos (id text PRIMARY KEY, name text CONSTRAINT name_once UNIQUE, "
     "user_data text)",
     'ERROR: constraint "uni_user_infos_name" of relation "user_infos" does not exist '
     "(SQLSTATE 42704)"),
])
def test_layouts_the_migration_cannot_complete(make_config, pg_cluster, fresh_db, setup, text):
    pg_cluster.sql(setup, dbname=fresh_db, user=pg_cluster.user)
    proc = run_updatedb(make_config(dbname=fresh_db))
    assert_failure(proc, text, pg_cluster.password)


def test_no_right_to_create_the_table(make_config, pg_cluster):
    db = pg_cluster.create_database(owner="postgres")
    pg_cluster.sql("REVOKE CREATE ON SCHEMA public FROM PUBLIC", dbname=db)
    proc = run_updatedb(make_config(dbname=db))
    assert_failure(proc, "ERROR: permission denied for schema public (SQLSTATE 42501)",
                   pg_cluster.password)
