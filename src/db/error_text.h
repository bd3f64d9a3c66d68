// The database layer's error values and their texts (internal to db): server reports,
// failed connection attempts, unreadable settings, failed statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/settings.h"

struct pg_conn;
struct pg_result;

namespace liftpass::db {

// --- server reports ---------------------------------------------------------------

// An error reported by the server: severity, SQLSTATE code and primary message.
struct ServerError {
  std::string severity;
  std::string code;
  std::string message;
};

// The text form of a server error: "SEVERITY: message (SQLSTATE code)".
std::string ServerErrorText(const ServerError& error);

// Reads the first line of libpq's verbose form of a server error,
// "FATAL:  28P01: password authentication failed ...". Anything else is not one.
std::optional<ServerError> ParseVerboseServerError(std::string_view line);

// --- opening a connection ---------------------------------------------------------------

// "cannot parse `<connection string, password xxxxx>`: WHAT": the settings or the
// environment cannot make a connection string. An invalid-argument error.
base::Error CannotParseError(const Settings& settings, std::string_view what);

// The same error for libpq's message about options it could not read: its first line.
base::Error LibpqParseError(const Settings& settings, std::string_view libpqMessage);

// How far an attempt got before it failed: still opening the socket, or talking to
// the server (start-up, authentication, role test).
enum class ConnectPhase { kDial, kStartup };

// One failed attempt, in the words of the error text.
struct ConnectFailure {
  std::string reason;    // "dial error", "server error", "tls error", "failed SASL auth", ...
  std::string detail;    // the text in parentheses
  std::string sqlstate;  // set for "server error"
  // The server or the settings, not the link, made it fail (a TLS or SASL handshake):
  // another attempt would fail the same.
  bool lasting = false;
};

// "failed to connect to `host=H user=U database=D`: REASON (DETAIL)", with the
// configured host, user and database name. Never contains the password.
std::string ConnectFailureText(const Settings& settings, const ConnectFailure& failure);

// The error value of a failed attempt: a server error carrying the SQLSTATE when the
// server refused, an error of no kind when the failure is lasting, an I/O error
// otherwise. Its text is ConnectFailureText.
base::Error ConnectFailureError(const Settings& settings, const ConnectFailure& failure);

// The line libpq gives about a failed attempt: what follows "failed: " in its
// message, up to the end of that line.
std::string LibpqFailureLine(std::string_view message);

// Turns libpq's message about one failed attempt into the reason and detail.
// `network` is "tcp" or "unix" and `address` the dialled address ("127.0.0.1:5432",
// "[::1]:5432" or the socket file), used for dial errors.
ConnectFailure ClassifyConnectFailure(std::string_view libpqMessage, ConnectPhase phase,
                                      std::string_view network, std::string_view address);

// --- deadlines ----------------------------------------------------------------------

// "WHAT timed out after N s (db_timeout_seconds)": an exchange with the server that
// took longer than the configured limit.
std::string TimeoutText(std::string_view what, std::int64_t seconds);

// The same text as an I/O error: the connection it ran on is dropped.
base::Error TimeoutError(std::string_view what, std::int64_t seconds);

// --- statements ---------------------------------------------------------------------

// "driver: bad connection": the connection broke where libpq has no words for it.
base::Error BadConnectionError();

// The error of a failed statement: the server's report as a server error with its
// SQLSTATE, or libpq's own first line (the link broke) as an I/O error. `res` may be
// null, then the connection's message is used.
base::Error StatementError(const pg_result* res, const pg_conn* conn);

}  // namespace liftpass::db
