// Small pieces of JSON text handling for the configuration decoder.
#pragma once

#include <string>
#include <string_view>

namespace liftpass::config {

// Decodes the body of a JSON string (the bytes between the quotes, already known
// to be well formed). Escapes are resolved, surrogate pairs joined; a lone
// surrogate and every byte that is not part of valid UTF-8 become U+FFFD.
std::string DecodeJsonStringBody(std::string_view body);

// A byte as it is shown in a syntax error, in single quotes: printable ASCII as
// itself, control bytes as escapes, other bytes as the Latin-1 character they name.
std::string DescribeJsonByte(unsigned char byte);

}  // namespace liftpass::config
