#include "db/connection.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "db/connect_error.h"
#include "db/connection_string.h"
#include "db/server_error.h"

namespace liftpass::db {

namespace {

constexpr const char* kBadConnection = "driver: bad connection";
constexpr const char* kPlanChanged = "0A000";  // a prepared statement's row type changed

// Refusals after which other addresses of the same server would refuse as well.
bool isFinalRefusal(const std::string& code) {
  return code == "28P01" || code == "3D000" || code == "42501";
}

void ignoreNotice(void*, const char*) {}

struct ResultDeleter {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// The error of a failed statement: the server's report, or libpq's own text.
Error statementError(const PGresult* res, const PGconn* conn) {
  if (res != nullptr) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (severity != nullptr && code != nullptr && message != nullptr) {
      return Error::New(ServerErrorText({severity, code, message}));
    }
  }
  std::string text = firstLine(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  return Error::New(text.empty() ? kBadConnection : text);
}

bool resultOk(const PGresult* res) {
  if (res == nullptr) return false;
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

struct Target {
  std::string host;
  std::string hostaddr;
  std::string network;
  std::string address;
};

// Waits until the socket is ready for what libpq asked; false on the deadline.
bool waitSocket(int fd, bool forRead, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
  for (;;) {
    int timeoutMs = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeoutMs = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    const int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let libpq see the socket's own error
  }
}

// One attempt at one address. `stop` is set when no further address should be tried.
Error attempt(const ConnectPlan& plan, const Target& target, PGconn*& out, bool& stop) {
  out = nullptr;
  stop = false;
  const Settings& s = plan.settings;
  std::string info = LibpqConnInfo(plan, target.host, target.hostaddr);
  PGconn* conn = PQconnectStart(info.c_str());
  std::fill(info.begin(), info.end(), '\0');
  if (conn == nullptr) {
    stop = true;
    return Error::New(ConnectFailureText(s, {"dial error", "out of memory", ""}));
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  // The verbose form is the only one that carries the SQLSTATE of a refused start-up.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);

  auto deadline = std::chrono::steady_clock::time_point::max();
  if (plan.outside.connectTimeoutSeconds > 0) {
    deadline = std::chrono::steady_clock::now() +
               std::chrono::seconds(std::min<std::int64_t>(plan.outside.connectTimeoutSeconds,
                                                           std::int64_t{1} << 31));
  }

  ConnStatusType before = PQstatus(conn);
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  std::string failure;
  bool timedOut = false;
  if (before == CONNECTION_BAD) {
    const std::string message = PQerrorMessage(conn);
    if (message.find("connection to server") == std::string::npos) {
      // Refused while reading the options, before any socket was opened.
      PQfinish(conn);
      stop = true;
      return Error::New("cannot parse `" + RedactedConnectionString(s) +
                        "`: " + firstLine(message));
    }
    failure = message;
    before = CONNECTION_STARTED;
  } else {
    for (;;) {
      if (polled == PGRES_POLLING_OK) {
        out = conn;
        return {};
      }
      if (polled == PGRES_POLLING_FAILED) {
        failure = PQerrorMessage(conn);
        break;
      }
      if (!waitSocket(PQsocket(conn), polled == PGRES_POLLING_READING, deadline)) {
        timedOut = true;
        failure = "timeout expired";
        break;
      }
      before = PQstatus(conn);
      polled = PQconnectPoll(conn);
    }
  }
  PQfinish(conn);
  const ConnectPhase phase = (before == CONNECTION_STARTED || before == CONNECTION_NEEDED)
                                 ? ConnectPhase::kDial
                                 : ConnectPhase::kStartup;
  ConnectFailure f = ClassifyConnectFailure(failure, phase, target.network, target.address);
  if (timedOut && phase == ConnectPhase::kDial)
    f.detail = "dial " + target.network + " " + target.address + ": i/o timeout";
  stop = isFinalRefusal(f.sqlstate);
  return Error::New(ConnectFailureText(s, f));
}

}  // namespace

std::string LibpqConnInfo(const ConnectPlan& plan, const std::string& host,
                          const std::string& hostaddr) {
  const Settings& s = plan.settings;
  std::string info;
  const auto add = [&info](std::string_view key, std::string_view quotedValue) {
    if (!info.empty()) info += ' ';
    info += key;
    info += '=';
    info += quotedValue;
  };
  add("host", QuoteValue(host));
  add("hostaddr", QuoteValue(hostaddr));
  add("port", std::to_string(s.port));
  add("user", QuoteValue(s.user));
  add("password", QuoteValue(s.password));
  add("dbname", QuoteValue(s.dbname));
  add("sslmode", "disable");
  add("gssencmode", "disable");
  // libpq has no TimeZone keyword; the server takes it from the start-up options.
  add("options", "'-c TimeZone=Asia/Shanghai'");
  add("keepalives", "1");
  add("keepalives_idle", "300");
  add("keepalives_interval", "300");
  add("target_session_attrs", QuoteValue(plan.outside.targetSessionAttrs));
  static constexpr std::string_view kExplicit[] = {
      "host",   "hostaddr", "port",       "user",    "password",
      "dbname", "sslmode",  "gssencmode", "options", "target_session_attrs"};
  for (const auto& [key, value] : plan.pinned) {
    bool given = false;
    for (std::string_view k : kExplicit) given = given || k == key;
    if (!given) add(key, QuoteValue(value));
  }
  return info;
}

Error Connection::Open(const ConnectPlan& plan, std::unique_ptr<Connection>& out) {
  out.reset();
  const Settings& s = plan.settings;
  const std::string port = std::to_string(s.port);
  std::vector<Target> targets;
  if (!s.host.empty() && s.host.front() == '/') {
    targets.push_back({s.host, "", "unix", s.host + "/.s.PGSQL." + port});
  } else {
    // Resolve every name first: a name that does not resolve fails the open, whatever
    // the others would have done. An empty host is a name that does not resolve.
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = s.host.find(',', start);
      const std::string name =
          s.host.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* found = nullptr;
      const int rc =
          name.empty() ? EAI_NONAME : ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
      if (rc != 0) {
        return Error::New(ConnectFailureText(
            s, {"hostname resolving error", "lookup " + name + ": " + ::gai_strerror(rc), ""}));
      }
      for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET) {
          raw = &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
        } else if (a->ai_family == AF_INET6) {
          raw = &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
        }
        if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) {
          continue;
        }
        const std::string ip = text;
        targets.push_back(
            {name, ip, "tcp", (a->ai_family == AF_INET6 ? "[" + ip + "]" : ip) + ":" + port});
      }
      ::freeaddrinfo(found);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (targets.empty()) {
      return Error::New(
          ConnectFailureText(s, {"hostname resolving error", "ip addr wasn't found", ""}));
    }
  }

  Error last;
  for (const Target& target : targets) {
    PGconn* conn = nullptr;
    bool stop = false;
    last = attempt(plan, target, conn, stop);
    if (!last) {
      out.reset(new Connection(conn));
      return {};
    }
    if (stop) break;
  }
  return last;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Broken() const { return PQstatus(conn_) != CONNECTION_OK; }

QueryResult Connection::collect(PGresult* raw) {
  ResultPtr res(raw);
  QueryResult out;
  if (!resultOk(res.get())) {
    out.err = statementError(res.get(), conn_);
    return out;
  }
  const int columns = PQnfields(res.get());
  const int rows = PQntuples(res.get());
  out.columns.reserve(columns);
  for (int c = 0; c < columns; ++c) out.columns.emplace_back(PQfname(res.get(), c));
  out.rows.reserve(rows);
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c)));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

QueryResult Connection::execPrepared(const std::string& name,
                                     const std::vector<std::string>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const std::string& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
    // A text with a NUL byte cannot travel as a C string; the binary form of a text
    // parameter is its bytes, so the server sees (and judges) all of them.
    formats.push_back(p.find('\0') != std::string::npos ? 1 : 0);
  }
  return collect(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()), values.data(),
                                lengths.data(), formats.data(), 0));
}

QueryResult Connection::Query(std::string_view sql, const std::vector<std::string>& params) {
  const std::string text(sql);
  for (int round = 0; round < 2; ++round) {
    auto it = prepared_.find(text);
    if (it == prepared_.end()) {
      const std::string name = "liftpass_" + std::to_string(++nextStatement_);
      ResultPtr res(
          PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(params.size()), nullptr));
      if (!resultOk(res.get())) {
        QueryResult failed;
        failed.err = statementError(res.get(), conn_);
        return failed;
      }
      it = prepared_.emplace(text, name).first;
    }
    QueryResult result = execPrepared(it->second, params);
    // The table changed under a held statement: prepare it afresh once.
    if (round == 0 && result.err &&
        result.err.Text().find(std::string("(SQLSTATE ") + kPlanChanged + ")") !=
            std::string::npos) {
      prepared_.erase(it);
      continue;
    }
    return result;
  }
  return {};
}

QueryResult Connection::QuerySimple(std::string_view sql) {
  return collect(PQexec(conn_, std::string(sql).c_str()));
}

Error Connection::Exec(std::string_view sql) { return QuerySimple(sql).err; }

Error Connection::Ping() { return Exec("-- ping"); }

}  // namespace liftpass::db
