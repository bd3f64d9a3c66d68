#pragma once

#include <string>
#include <string_view>

namespace liftpass {

// The text of a failed system call in the form "<op> <path>: <reason>", the
// reason being the system's message starting in lower case
// (e.g. "open config.json: no such file or directory").
std::string SystemErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace liftpass
