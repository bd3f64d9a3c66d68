#pragma once

// A PostgreSQL server for the *_pg_test files. Under CTest the cluster is shared
// and named by LIFTPASS_PG_ENV (the env file written by `python3 -m support.cluster`,
// tests/support/cluster.py); run by hand, the test binary starts its own cluster with
// the same command and removes it at exit. Admin SQL goes over the Unix socket as the
// superuser.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "db/settings.h"

namespace liftpass::testing {

class PgTestCluster {
 public:
  static PgTestCluster& Get() {
    static PgTestCluster cluster;
    return cluster;
  }

  // Settings for the normal role and its database, password authentication over TCP.
  db::Settings Settings(const std::string& dbname = "") const {
    return db::Settings{value("LIFTPASS_PG_HOST"), std::stoll(value("LIFTPASS_PG_PORT")),
                        value("LIFTPASS_PG_USER"), value("LIFTPASS_PG_PASSWORD"),
                        dbname.empty() ? value("LIFTPASS_PG_DB") : dbname};
  }

  // Runs one statement as superuser; returns the first value of the first row ("" if none).
  std::string Sql(const std::string& sql, const std::string& dbname = "postgres") const {
    const std::string info = "host='" + value("LIFTPASS_PG_SOCKET") +
                             "' port=" + value("LIFTPASS_PG_PORT") +
                             " user=postgres application_name=test-admin dbname='" + dbname + "'";
    PGconn* conn = PQconnectdb(info.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("admin connection failed: " + message);
    }
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PGresult* res = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(res);
    std::string out;
    if (status == PGRES_TUPLES_OK && PQntuples(res) > 0) out = PQgetvalue(res, 0, 0);
    const std::string message = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw std::runtime_error("admin statement failed: " + sql + ": " + message);
    }
    return out;
  }

  // A new empty database owned by the normal role.
  std::string CreateDatabase() {
    const std::string name = "t_" + std::to_string(::getpid()) + "_" + std::to_string(++next_);
    Sql("CREATE DATABASE " + name + " OWNER " + value("LIFTPASS_PG_USER"));
    return name;
  }

  // Restarts the server; every open connection breaks.
  void Restart() const { script("restart"); }

 private:
  PgTestCluster() {
    if (const char* envFile = std::getenv("LIFTPASS_PG_ENV")) {
      load(envFile);
      return;
    }
    dir_ =
        std::filesystem::temp_directory_path() / ("liftpass-unit-pg-" + std::to_string(::getpid()));
    owned_ = true;
    script("start");
    load((dir_ / "env").string());
  }
  ~PgTestCluster() {
    if (owned_) script("stop");
  }

  void load(const std::string& envFile) {
    std::ifstream in(envFile);
    if (!in) throw std::runtime_error("cluster env file missing: " + envFile);
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    dir_ = value("LIFTPASS_PG_DIR");
  }

  std::string value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw std::runtime_error("cluster setting missing: " + key);
    return it->second;
  }

  void script(const std::string& command) const {
    // From the build: LIFTPASS_TESTS_DIR, tests/, which holds the support package, and
    // LIFTPASS_PYTHON3, the interpreter chosen for the tests.
    const std::string cmd = "PYTHONPATH='" LIFTPASS_TESTS_DIR "' '" LIFTPASS_PYTHON3
                            "' -m support.cluster " +
                            command + " '" + dir_.string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }

  std::filesystem::path dir_;
  bool owned_ = false;
  std::map<std::string, std::string> values_;
  int next_ = 0;
};

}  // namespace liftpass::testing
