/*
 * Turns libpq's message about a failed attempt into a reason and a detail, and puts such a pair
 * into the sentence shown to the reader. ClassifyConnectFailure cuts the message to one line with
 * LibpqFailureLine, then looks for a server report, a dial failure and SASL wording, in that
 * order. The functions keep no state and work only on their arguments.
 */
#include "db/connect_error.h"

#include <cctype>

#include "db/server_error.h"

namespace liftpass::db {

namespace {

// Lowers the first letter only if the second is not a capital: "Connection refused" becomes
// "connection refused", while "SSL error" stays as it is.
std::string lowerFirst(std::string text) {
  // Socket texts read "connection refused" in the middle of a sentence.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

std::string ConnectFailureText(const Settings& settings, const ConnectFailure& failure) {
  return "failed to connect to `host=" + settings.host + " user=" + settings.user +
         " database=" + settings.dbname + "`: " + failure.reason + " (" + failure.detail + ")";
}

std::string LibpqFailureLine(std::string_view message) {
  constexpr std::string_view kMarker = "failed: ";
  const std::size_t at = message.find(kMarker);
  // Without the marker the whole message is kept, still cut to its first line below.
  if (at != std::string_view::npos) message.remove_prefix(at + kMarker.size());
  message = message.substr(0, message.find('\n'));
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
    message.remove_suffix(1);
  }
  return std::string(message);
}

ConnectFailure ClassifyConnectFailure(std::string_view libpqMessage, ConnectPhase phase,
                                      std::string_view network, std::string_view address) {
  const std::string line = LibpqFailureLine(libpqMessage);
  // Tested before the phase, so a server report keeps its SQLSTATE whichever phase the caller
  // gives.
  if (auto server = ParseVerboseServerError(line)) {
    return {"server error", ServerErrorText(*server), server->code};
  }
  if (phase == ConnectPhase::kDial) {
    return {"dial error",
            "dial " + std::string(network) + " " + std::string(address) +
                ": connect: " + lowerFirst(line),
            ""};
  }
  // Must come before the broader SASL test, which would match this line too.
  if (line.find("SASL authentication mechanisms are supported") != std::string::npos) {
    return {"failed SASL auth", "server does not support SCRAM-SHA-256", ""};
  }
  if (line.find("SASL") != std::string::npos || line.find("SCRAM") != std::string::npos) {
    return {"failed SASL auth", line, ""};
  }
  return {"failed to receive message", line, ""};
}

}  // namespace liftpass::db
