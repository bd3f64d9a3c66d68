/*
 * Keeps a request's text back to back in one string and refers to it by offset and length, so
 * spans stay right when an append moves the buffer. Views returned by Field do not: they last only
 * until the buffer next changes.
 */
#include "http/request_head.h"

#include <boost/beast/core/string.hpp>

namespace liftpass::http {

void RequestHead::Clear() {
  bytes_.clear();
  fields_.clear();
  method_ = target_ = Span{};
  version_ = 11;
}

void RequestHead::Reserve(std::size_t bytes) {
  if (bytes > bytes_.capacity()) bytes_.reserve(bytes);
  if (fields_.capacity() < 4) fields_.reserve(4);
}

RequestHead::Span RequestHead::append(std::string_view text) {
  // Taken before the append: with only "GET" stored, a target "/a" gets offset 3 and length 2.
  Span span{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())};
  bytes_.append(text);
  return span;
}

void RequestHead::SetRequestLine(std::string_view method, std::string_view target, int version) {
  method_ = append(method);
  target_ = append(target);
  version_ = version;
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  const Span n = append(name);
  const Span v = append(value);
  fields_.emplace_back(n, v);
}

std::string_view RequestHead::Field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (boost::beast::iequals(view(n), name)) return view(v);
  }
  return {};
}

}  // namespace liftpass::http
