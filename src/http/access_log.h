// The access log: one line per request on standard output, with its quoting and latency texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/engine.h"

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

// The access log hook: times the rest of the chain, then, once the reply has been
// written, adds the line to those of the loop's current turn, which go to standard
// output together in one write at the end of the turn (whole and in order). The
// colour decision is taken here, once.
Hook AccessLog();
// As AccessLog(), with the colour decision and output given (for tests).
Hook AccessLog(bool colour, int fd);
// Access lines (and error lines under them) not written whole since the process
// started, on a full disk say; every hook counts here.
std::uint64_t AccessLogWriteFailures();

// Appends `text` as a double-quoted, escaped literal for the access log:
// \" and \\; \a \b \f \n \r \t \v; other control bytes, 0x7F and bytes that are not
// valid UTF-8 as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN
// (lower-case hex); every printable character, non-ASCII included, unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// A duration as text: "0s", "850ns", "12.345µs" (U+00B5), "1.234567ms", "4.001234567s",
// "1m15s", "1h0m5s". Fractions keep every significant digit down to the nanosecond
// and drop trailing zeros and a bare point. Negative durations get a leading "-".
std::string DurationText(std::chrono::nanoseconds d);
// The access log's latency: DurationText, after cutting a latency of more than one
// minute down to whole seconds.
std::string LatencyText(std::chrono::nanoseconds d);

}  // namespace liftpass::http
