// How a floor query ends: for each outcome, what it answers, logs and counts. The reply
// texts and log lines are part of the service's interface: kept byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "notice/catalogue.h"

namespace liftpass::service {

// One per row of kFloorOutcomes, in the same order; kCount last.
enum class FloorOutcome : std::uint8_t {
  kFound,
  kNotFound,
  kFailed,
  kBadRequest,
  kRefused,
  kTurnedAway,
  kAbandoned,
  kDrained,
  kCount
};

// What a query's one process-log line holds after the identifier.
enum class LogShape : std::uint8_t {
  kNone,     // no line
  kId,       // "... %s ...": the identifier
  kIdError,  // "... %s ... %s ...": the identifier, then the error's text
  kIdFloor,  // "... %s ... %d ...": the identifier, then the floor
};

struct FloorOutcomeRow {
  FloorOutcome outcome;
  // liftpass_floor_queries_total{outcome="..."}
  std::string_view label;
  int status;
  // The ServerResponse: success, and its message; result is the floor when successful.
  bool success;
  std::string_view message;
  // The process-log line, a format of the formatted style; empty for none.
  std::string_view logLine;
  LogShape logShape;
};

inline constexpr FloorOutcomeRow kFloorOutcomes[] = {
    {FloorOutcome::kFound, "found", 200, true, "查询成功", notice::kRecordFound.text,
     LogShape::kIdFloor},
    {FloorOutcome::kNotFound, "not_found", 200, false, "没有找到记录", notice::kRecordNotFound.text,
     LogShape::kId},
    {FloorOutcome::kFailed, "failed", 500, false, "服务器内部错误", notice::kLookupFailed.text,
     LogShape::kIdError},
    {FloorOutcome::kBadRequest, "bad_request", 400, false, "需要request_id参数", "",
     LogShape::kNone},
    // An identifier of exactly 19 bytes, refused before the gate.
    {FloorOutcome::kRefused, "refused", 500, false, "服务器内部错误", "", LogShape::kNone},
    // Predicted to wait longer than the gate's limit: answered at once, with Retry-After.
    {FloorOutcome::kTurnedAway, "turned_away", 503, false, "服务器繁忙，请稍后再试", "",
     LogShape::kNone},
    // Its client went while it waited at the gate.
    {FloorOutcome::kAbandoned, "abandoned", 503, false, "查询已取消", "", LogShape::kNone},
    // Still waiting at the gate when the drain's grace ran out: answered at once, and the
    // draining listener closes the connection after it, so a proxy may retry elsewhere.
    {FloorOutcome::kDrained, "drained", 503, false, "服务正在停止，请重试", "", LogShape::kNone},
};

inline constexpr std::size_t kFloorOutcomeCount = std::size(kFloorOutcomes);

constexpr const FloorOutcomeRow& RowOf(FloorOutcome outcome) {
  return kFloorOutcomes[static_cast<std::size_t>(outcome)];
}

namespace floor_outcomes_check {

// The placeholders of a log line, in order: 's' and 'd' ("%%" is none).
constexpr bool placeholdersAre(std::string_view format, std::string_view wanted) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    const char verb = format[++i];
    if (verb == '%') continue;
    if (n >= wanted.size() || wanted[n++] != verb) return false;
  }
  return n == wanted.size();
}

constexpr std::string_view placeholdersOf(LogShape shape) {
  switch (shape) {
    case LogShape::kNone:
      return "";
    case LogShape::kId:
      return "s";
    case LogShape::kIdError:
      return "ss";
    case LogShape::kIdFloor:
      return "sd";
  }
  return "?";
}

constexpr bool rowsAgree() {
  for (std::size_t i = 0; i < kFloorOutcomeCount; ++i) {
    const FloorOutcomeRow& row = kFloorOutcomes[i];
    if (static_cast<std::size_t>(row.outcome) != i) return false;
    if (row.label.empty() || row.message.empty()) return false;
    if ((row.logShape == LogShape::kNone) != row.logLine.empty()) return false;
    if (!placeholdersAre(row.logLine, placeholdersOf(row.logShape))) return false;
    if (!row.logLine.empty() && !row.logLine.ends_with('\n')) return false;
    if (row.status < 100 || row.status > 599) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kFloorOutcomes[j].label == row.label) return false;
    }
  }
  return true;
}

}  // namespace floor_outcomes_check

static_assert(kFloorOutcomeCount == static_cast<std::size_t>(FloorOutcome::kCount),
              "one row of kFloorOutcomes per FloorOutcome");
static_assert(floor_outcomes_check::rowsAgree(),
              "each row in its outcome's place, with a label of its own, a message, a status, "
              "and a log line (ending in a line break) whose placeholders match its shape");

}  // namespace liftpass::service
