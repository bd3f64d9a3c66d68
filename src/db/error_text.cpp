// The database layer's error values and their texts.
#include "db/error_text.h"

#include <libpq-fe.h>

#include <cctype>

#include "base/reason_text.h"
#include "db/connection_string.h"

namespace liftpass::db {

namespace {

constexpr const char* kBadConnection = "driver: bad connection";

// Text without a line break is kept whole, since substr accepts npos as a length. Trailing blanks
// and carriage returns go, so a line of nothing else comes back empty, which StatementError tests
// for.
std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string ServerErrorText(const ServerError& error) {
  return error.severity + ": " + error.message + " (SQLSTATE " + error.code + ")";
}

// Traced on "FATAL:  28P01: no entry": the separator is found at 5, `rest` starts at 8 with the
// code, its first five characters are "28P01", and the message starts seven characters into
// `rest`. Each mismatch gives nullopt, which lets ClassifyConnectFailure go on to its other cases.
std::optional<ServerError> ParseVerboseServerError(std::string_view line) {
  line = line.substr(0, line.find('\n'));
  // libpq separates the severity with two blanks, the code with one.
  const std::size_t sevEnd = line.find(":  ");
  // An empty severity has to be refused here, because the loop below would accept it without
  // testing a character.
  if (sevEnd == std::string_view::npos || sevEnd == 0) return std::nullopt;
  const std::string_view severity = line.substr(0, sevEnd);
  for (char c : severity) {
    if (!std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view rest = line.substr(sevEnd + 3);
  constexpr std::size_t kCodeLength = 5;
  // The length is tested first so that both substr calls start within the text. Exactly seven
  // characters pass and give an empty message.
  if (rest.size() < kCodeLength + 2 || rest.substr(kCodeLength, 2) != ": ") return std::nullopt;
  const std::string_view code = rest.substr(0, kCodeLength);
  for (char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c)) &&
        !std::isupper(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return ServerError{std::string(severity), std::string(code),
                     std::string(rest.substr(kCodeLength + 2))};
}

base::Error CannotParseError(const Settings& settings, std::string_view what) {
  return base::Error::InvalidArgument("cannot parse `" + RedactedConnectionString(settings) +
                                      "`: " + std::string(what));
}

base::Error LibpqParseError(const Settings& settings, std::string_view libpqMessage) {
  return CannotParseError(settings, firstLine(libpqMessage));
}

std::string ConnectFailureText(const Settings& settings, const ConnectFailure& failure) {
  return "failed to connect to `host=" + settings.host + " user=" + settings.user +
         " database=" + settings.dbname + "`: " + failure.reason + " (" + failure.detail + ")";
}

// The SQLSTATE is looked at first, so a server refusal becomes a server error whatever `lasting`
// says.
base::Error ConnectFailureError(const Settings& settings, const ConnectFailure& failure) {
  std::string text = ConnectFailureText(settings, failure);
  if (!failure.sqlstate.empty()) return base::Error::Server(failure.sqlstate, std::move(text));
  if (failure.lasting) return base::Error::New(std::move(text));
  return base::Error::IO(std::move(text));
}

std::string LibpqFailureLine(std::string_view message) {
  constexpr std::string_view kMarker = "failed: ";
  // The first marker counts; a later "failed: " on the same line stays in the detail.
  const std::size_t at = message.find(kMarker);
  if (at != std::string_view::npos) message.remove_prefix(at + kMarker.size());
  message = message.substr(0, message.find('\n'));
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
    message.remove_suffix(1);
  }
  return std::string(message);
}

// The order of the tests decides the result: a server report wins over the phase, and the tests on
// wording are reached only after the dial phase. Only the TLS and SASL cases set `lasting`, which
// ConnectFailureError turns into an error of no kind instead of an I/O error.
ConnectFailure ClassifyConnectFailure(std::string_view libpqMessage, ConnectPhase phase,
                                      std::string_view network, std::string_view address) {
  const std::string line = LibpqFailureLine(libpqMessage);
  if (auto server = ParseVerboseServerError(line)) {
    return {"server error", ServerErrorText(*server), server->code};
  }
  if (phase == ConnectPhase::kDial) {
    return {"dial error",
            "dial " + std::string(network) + " " + std::string(address) +
                ": connect: " + base::LowerFirst(line),
            ""};
  }
  // TLS was asked for (db_sslmode) and the handshake or the certificate check failed.
  if (line.find("SSL") != std::string::npos || line.find("certificate") != std::string::npos) {
    // The word "SASL" does not contain "SSL", so a line that speaks only of SASL passes this test
    // and reaches the ones below.
    return {"tls error", line, "", true};
  }
  // The narrower wording goes first, since the general SASL test below would also match it and
  // show libpq's line instead.
  if (line.find("SASL authentication mechanisms are supported") != std::string::npos) {
    return {"failed SASL auth", "server does not support SCRAM-SHA-256", "", true};
  }
  if (line.find("SASL") != std::string::npos || line.find("SCRAM") != std::string::npos) {
    return {"failed SASL auth", line, "", true};
  }
  // `lasting` keeps its default of false here, so this ends as an I/O error.
  return {"failed to receive message", line, ""};
}

std::string TimeoutText(std::string_view what, std::int64_t seconds) {
  return std::string(what) + " timed out after " + std::to_string(seconds) +
         " s (db_timeout_seconds)";
}

base::Error TimeoutError(std::string_view what, std::int64_t seconds) {
  return base::Error::IO(TimeoutText(what, seconds));
}

base::Error BadConnectionError() { return base::Error::IO(kBadConnection); }

base::Error StatementError(const PGresult* res, const PGconn* conn) {
  if (res != nullptr) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    // libpq returns null for a field the result does not carry, as with errors it raised itself.
    // All three are needed, because a std::string must not be built from a null pointer.
    if (severity != nullptr && code != nullptr && message != nullptr) {
      return base::Error::Server(code, ServerErrorText({severity, code, message}));
    }
  }
  // A result without those fields still has its own message; the connection's message is used only
  // when there is no result, as when Connection::failed calls this with null.
  std::string text = firstLine(res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn));
  // An empty first line would leave the error without words, so the fixed text stands in for it.
  if (text.empty()) return BadConnectionError();
  return base::Error::IO(std::move(text));
}

}  // namespace liftpass::db
