#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace liftpass::http {

// Everything one access line shows.
struct AccessRecord {
  std::tm when{};  // local time the request finished
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view clientIp;
  std::string_view method;
  std::string_view path;      // decoded
  std::string_view rawQuery;  // as received
  const std::vector<std::string>* errors = nullptr;
};

// The tag at the start of every access line.
inline constexpr std::string_view kAccessTag = "[LIFTPASS]";

// Colours go on when standard output is a terminal and TERM is not "dumb".
// `term` may be null (TERM unset).
bool AccessLogColour(bool stdoutIsTty, const char* term);

// The colour sequence for a status or a method (ESC[0m for an unknown method).
std::string_view StatusColour(int status);
std::string_view MethodColour(std::string_view method);

// Appends the whole access text: the line, its line break, then one
// "Error #NN: text\n" per recorded error.
void AppendAccessLine(std::string& out, const AccessRecord& record, bool colour);

// The access log hook: times the rest of the chain, then writes the line to
// standard output in one write. The colour decision is taken here, once.
Hook AccessLog();
// As AccessLog(), with the colour decision and output given (for tests).
Hook AccessLog(bool colour, int fd);

}  // namespace liftpass::http
