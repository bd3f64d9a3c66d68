// System error messages as they read inside one of the program's error texts.
#include "base/reason_text.h"

#include <cctype>
#include <cstring>

namespace liftpass::base {

std::string LowerFirst(std::string text) {
  const auto upper = [&](std::size_t i) {
    return std::isupper(static_cast<unsigned char>(text[i])) != 0;
  };
  if (!text.empty() && upper(0) && !(text.size() > 1 && upper(1))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string SystemErrorText(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const std::string reason = LowerFirst(strerror_r(errnum, buf, sizeof buf));
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

}  // namespace liftpass::base
