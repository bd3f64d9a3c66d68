#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace liftpass::http {

// The request line and header fields of one request, kept in one buffer that a
// connection reuses from request to request.
class RequestHead {
 public:
  // Forgets the previous request, keeping the memory.
  void Clear();
  // Makes room for a header block of about `bytes` bytes at once.
  void Reserve(std::size_t bytes);
  void SetRequestLine(std::string_view method, std::string_view target, int version);
  void AddField(std::string_view name, std::string_view value);

  std::string_view Method() const { return view(method_); }
  std::string_view Target() const { return view(target_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  // The value of the first field of that name (case-insensitive), "" when absent.
  std::string_view Field(std::string_view name) const;

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  Span append(std::string_view text);
  std::string_view view(Span span) const { return {bytes_.data() + span.offset, span.length}; }

  std::string bytes_;
  Span method_;
  Span target_;
  int version_ = 11;
  std::vector<std::pair<Span, Span>> fields_;
};

}  // namespace liftpass::http
