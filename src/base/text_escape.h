// Pieces of backslash quoting shared by the JSON texts, the access log and configuration errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace liftpass {

// The one-letter escape of BEL, BS, FF, LF, CR, TAB or VT ("\\a", "\\b", "\\f", "\\n",
// "\\r", "\\t", "\\v"); "" for any other byte.
std::string_view ControlLetterEscape(unsigned char byte);

// The value of a hexadecimal digit of either case; -1 for any other character.
int HexDigitValue(char c);

// Appends the lowest `digits` hexadecimal digits of `value`, in lower case.
void AppendLowerHex(std::string& out, std::uint32_t value, int digits);

}  // namespace liftpass
