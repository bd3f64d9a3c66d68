// Pieces of backslash quoting shared by the JSON texts, the access log, configuration errors
// and the query log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace liftpass::base {

// The one-letter escape of BEL, BS, FF, LF, CR, TAB or VT ("\\a", "\\b", "\\f", "\\n",
// "\\r", "\\t", "\\v"); "" for any other byte.
std::string_view ControlLetterEscape(unsigned char byte);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char c);

// Appends the lowest `digits` hexadecimal digits of `value`, in lower case.
void AppendLowerHex(std::string& out, std::uint32_t value, int digits);

// `text` with every control byte but tab (0x00-0x1F and 0x7F) written as an escape:
// "\\r", "\\n", otherwise "\\x" and two lower-case hex digits. All other bytes, UTF-8
// or not, stay as they are. Outside text put into a log line this way cannot start a
// line of its own or move the terminal's cursor.
std::string EscapeControlBytes(std::string_view text);

}  // namespace liftpass::base
