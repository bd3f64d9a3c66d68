// The configuration keys: the one list the decoder, its tests and the fuzz dictionary follow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/server_config.h"

namespace liftpass::config {

// How a key's value is written in the file, and so which member of ServerConfig it fills.
enum class FieldKind { kText, kInt64 };

// One key of the file. Exactly one of `text` and `number` is set, as `kind` says. Keys
// beyond the first seven are optional: absent, null, "" or 0 mean the feature is off.
struct ConfigField {
  std::string_view key;
  FieldKind kind;
  std::string ServerConfig::*text;
  std::int64_t ServerConfig::*number;
  // A number below 0 is refused once decoded (CheckServerConfig).
  bool notNegative = false;
};

// Every key, in the order of the record. A new key is one row here and one member of
// ServerConfig; decoding, its type error and the tests take it from this table.
std::span<const ConfigField> ServerConfigFields();

}  // namespace liftpass::config
