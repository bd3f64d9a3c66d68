// The JSON syntax check that comes before decoding the configuration.
#pragma once

#include <string_view>

#include "base/error.h"

namespace liftpass::config {

// Checks that `input` is exactly one well-formed JSON text (RFC 8259) with
// optional surrounding whitespace. Empty on success; otherwise the first problem:
// "unexpected end of JSON input" for an empty or truncated text, or
// "invalid character 'c' <where>" naming the offending byte and what was expected.
// Works without recursion, so arbitrarily deep nesting is fine.
base::Error CheckJsonSyntax(std::string_view input);

}  // namespace liftpass::config
