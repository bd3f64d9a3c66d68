// Texts written through a cursor into room reserved beforehand: one call per piece would
// cost a capacity check and a call each, and a reply head or an access line has a dozen.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace liftpass::http {

// Room for any integer of up to 64 bits in decimal, sign included.
inline constexpr std::size_t kNumberRoom = 20;

// Writes `text` at `at`; returns the end.
inline char* PutText(char* at, std::string_view text) {
  // An empty view may have no data at all, which memcpy must not be given.
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// Writes `value` in decimal at `at` (kNumberRoom bytes at most); returns the end.
template <typename Integer>
char* PutNumber(char* at, Integer value) {
  return std::to_chars(at, at + kNumberRoom, value).ptr;
}

// Appends to `out` what `write(char* at) -> char* end` writes, which must stay within
// `room` bytes.
template <typename Write>
void AppendWritten(std::string& out, std::size_t room, Write write) {
  const std::size_t start = out.size();
  out.resize(start + room);
  char* const begin = out.data() + start;
  char* const end = write(begin);
  out.resize(start + static_cast<std::size_t>(end - begin));
}

}  // namespace liftpass::http
