// System error messages as they read inside one of the program's error texts.
#pragma once

#include <string>

namespace liftpass {

// `text` with its first letter in lower case ("Connection refused" becomes
// "connection refused"), unless the text opens with an acronym ("EOF", "TLS ...").
std::string LowerFirst(std::string text);

}  // namespace liftpass
