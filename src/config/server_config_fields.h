// The configuration keys: the one list that the decoder, the load's checks, the packaged
// configurations, the docs' key tables and the fuzz dictionary follow (tests hold the last
// four to it).
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "config/server_config.h"

namespace liftpass::config {

// How a key's value is written in the file, and so which member of ServerConfig it fills.
enum class FieldKind { kText, kInt64 };

// One key of the file. Exactly one of `text` and `number` is set, as `kind` says.
//
// The first seven keys take any value of their kind: the parts that use them judge them.
// Every later key is optional: absent, null, "" or 0 leaves its feature off (`off` says
// what that means), and a value outside `min`..`max` (numbers) or `choices` (texts, when
// listed) fails the load with one message, built by CheckServerConfig from this row.
struct ConfigField {
  std::string_view key;
  FieldKind kind;
  std::string ServerConfig::*text = nullptr;
  std::int64_t ServerConfig::*number = nullptr;
  // What absent (or null, "", 0) means, as the check's message and the docs say it:
  // "no limit", "none". Empty for the first seven keys, which have no off.
  std::string_view off = {};
  // Numbers: the values accepted besides 0.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Texts: the values accepted besides ""; empty means any text.
  std::span<const std::string_view> choices = {};
  // The value packaging/config.json gives the key, as JSON ("60", "\"127.0.0.1\"");
  // packaging/container-config.json gives `container` when it is set, else the same.
  std::string_view packaged = {};
  std::string_view container = {};
  // Taken from the file again on a hangup (SIGHUP), for the next request or query; a key
  // that is not live keeps its running value until a restart.
  bool live = false;

  bool Optional() const { return !off.empty(); }
};

// The longest length of time a seconds key accepts (2^31 s, some 68 years): every one of
// them is turned into nanoseconds of the steady clock somewhere, and a larger value would
// overflow it there.
inline constexpr std::int64_t kMaxSeconds = std::int64_t{1} << 31;

// Every key, in the order of the record (and of the packaged configurations).
std::span<const ConfigField> ServerConfigFields();

// The check of one key's value in a decoded record: empty when it passes, else the text
// the load shows after "解析配置文件失败: ", naming the key, the value and what it may be.
base::Error CheckField(const ConfigField& field, const ServerConfig& config);

}  // namespace liftpass::config
