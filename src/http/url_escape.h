#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// Decodes %XX escapes of `text` into `out` (replacing its content); with
// `plusIsSpace`, as in a query component, "+" becomes a blank. Returns false when a
// "%" is not followed by two hexadecimal digits; `out` is then unspecified.
bool Unescape(std::string_view text, bool plusIsSpace, std::string& out);

// Writes every byte at or above 0x80 as %XX (upper-case hex); the rest unchanged.
std::string HexEscapeNonAscii(std::string_view text);

}  // namespace liftpass::http
