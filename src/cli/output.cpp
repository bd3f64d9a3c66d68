#include "cli/output.h"

#include <cstring>

#include "base/reason_text.h"

namespace liftpass {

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

}  // namespace liftpass
