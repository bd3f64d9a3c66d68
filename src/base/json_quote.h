// JSON string literals as the program writes them.
#pragma once

#include <string>
#include <string_view>

namespace liftpass::base {

// The JSON string literal of `text`, quotes included, as the program writes JSON:
// \" \\ \n \r \t; other bytes below 0x20 and < > & as \u00xx (lower-case hex);
// U+2028 and U+2029 escaped; each byte that is not valid UTF-8 as \ufffd; every
// other character, "/" and non-ASCII included, unchanged.
std::string JsonQuote(std::string_view text);

// Appends JsonQuote(text) to `out`.
void AppendJsonQuoted(std::string& out, std::string_view text);

}  // namespace liftpass::base
