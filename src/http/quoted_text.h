#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// Appends `text` as a double-quoted, escaped literal for the access log:
// \" and \\; \a \b \f \n \r \t \v; other control bytes, 0x7F and bytes that are not
// valid UTF-8 as \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN
// (lower-case hex); every printable character, non-ASCII included, unchanged.
void AppendQuoted(std::string& out, std::string_view text);

// The quoted literal of `text` (see AppendQuoted).
std::string Quoted(std::string_view text);

}  // namespace liftpass::http
