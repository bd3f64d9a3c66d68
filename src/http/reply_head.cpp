#include "http/reply_head.h"

#include <charconv>

#include "http/status_text.h"

namespace liftpass::http {

namespace {

void appendNumber(std::string& out, std::size_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

}  // namespace

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

void AppendReplyHead(std::string& out, const ReplyHead& head, std::string_view date) {
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<std::size_t>(head.status < 0 ? 0 : head.status));
  out.push_back(' ');
  const std::string_view reason = KnownStatusText(head.status);
  if (!reason.empty()) {
    out += reason;
  } else {
    out += StatusText(head.status);
  }
  out += "\r\n";
  const bool bodyAllowed = BodyAllowed(head.status);
  if (!head.contentType.empty() && bodyAllowed) {
    out += "Content-Type: ";
    out += head.contentType;
    out += "\r\n";
  }
  if (head.headers != nullptr) {
    for (const auto& [name, value] : *head.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  out += "Date: ";
  out += date;
  out += "\r\n";
  if (bodyAllowed) {
    out += "Content-Length: ";
    appendNumber(out, head.contentLength);
    out += "\r\n";
  }
  if (!head.connection.empty()) {
    out += "Connection: ";
    out += head.connection;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace liftpass::http
