// System error messages as they read inside one of the program's error texts.
#pragma once

#include <string>
#include <string_view>

namespace liftpass::base {

// `text` with its first letter in lower case ("Connection refused" becomes
// "connection refused"), unless the text opens with an acronym ("EOF", "TLS ...").
std::string LowerFirst(std::string text);

// The text of a failed system call in the form "<op> <path>: <reason>", the
// reason being the system's message starting in lower case
// (e.g. "open config.json: no such file or directory").
std::string SystemErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace liftpass::base
