#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// The value of the first valid piece named `name` in a raw query string, or "" when
// there is none. The query is split at every "&"; empty pieces and pieces holding a
// ";" are ignored; a piece is split at its first "=" (no "=": empty value); name and
// value are decoded as query components ("+" is a blank, %XX a byte) and a piece
// with any other "%" is ignored. Names compare exactly, after decoding.
std::string QueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace liftpass::http
