// The head of a reply: the status line with its reason phrase, and the header fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace liftpass::http {

// What goes into the head of one reply.
struct ReplyHead {
  int status = 200;
  std::string_view contentType;  // "" for none
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::size_t contentLength = 0;
  std::string_view connection;  // "close", "keep-alive" or "" for none
};

// True when a reply with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowed(int status);

// Appends the status line ("HTTP/1.1 200 OK"; "status code 299" for an unregistered
// status) and the headers, ending with the blank line: Content-Type (when a body is
// allowed), the other headers, Date, Content-Length (when a body is allowed),
// Connection.
void AppendReplyHead(std::string& out, const ReplyHead& head);

}  // namespace liftpass::http
