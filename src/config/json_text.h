#pragma once

// Small pieces of JSON text handling shared by the configuration decoder and encoder.

#include <string>
#include <string_view>

namespace liftpass {

// Decodes the body of a JSON string (the bytes between the quotes, already known
// to be well formed). Escapes are resolved, surrogate pairs joined; a lone
// surrogate and every byte that is not part of valid UTF-8 become U+FFFD.
std::string DecodeJsonStringBody(std::string_view body);

// The JSON string literal (with quotes) for arbitrary bytes: quote, backslash and
// control characters escaped, "<", ">", "&", U+2028 and U+2029 escaped so the text
// is safe to embed anywhere, invalid UTF-8 replaced by U+FFFD, "/" left alone.
std::string QuoteJsonString(std::string_view text);

// A byte as it is shown in a syntax error, in single quotes: printable ASCII as
// itself, control bytes as escapes, other bytes as the Latin-1 character they name.
std::string DescribeJsonByte(unsigned char byte);

// Reads one UTF-8 sequence at `pos`. Returns its code point and sets `width`;
// an invalid or truncated sequence gives U+FFFD with width 1.
char32_t ReadUtf8(std::string_view text, std::size_t pos, std::size_t& width);

// Appends the UTF-8 form of a code point (U+FFFD for surrogates or out of range).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace liftpass
