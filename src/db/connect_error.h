#pragma once

#include <string>
#include <string_view>

#include "db/settings.h"

namespace liftpass::db {

// How far an attempt got before it failed: still opening the socket, or talking to
// the server (start-up, authentication, role test).
enum class ConnectPhase { kDial, kStartup };

// One failed attempt, in the words of the error text.
struct ConnectFailure {
  std::string reason;    // "dial error", "server error", "failed to receive message", ...
  std::string detail;    // the text in parentheses
  std::string sqlstate;  // set for "server error"
};

// "failed to connect to `host=H user=U database=D`: REASON (DETAIL)", with the
// configured host, user and database name. Never contains the password.
std::string ConnectFailureText(const Settings& settings, const ConnectFailure& failure);

// The line libpq gives about a failed attempt: what follows "failed: " in its
// message, up to the end of that line.
std::string LibpqFailureLine(std::string_view message);

// Turns libpq's message about one failed attempt into the reason and detail.
// `network` is "tcp" or "unix" and `address` the dialled address ("127.0.0.1:5432",
// "[::1]:5432" or the socket file), used for dial errors.
ConnectFailure ClassifyConnectFailure(std::string_view libpqMessage, ConnectPhase phase,
                                      std::string_view network, std::string_view address);

}  // namespace liftpass::db
