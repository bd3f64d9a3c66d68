// The usage text and printUseage.
#pragma once

#include <string>
#include <string_view>

namespace liftpass::cli {

// The usage text with the program path `exec` put in its four places, verbatim.
std::string UsageText(std::string_view exec);

// Writes the usage text to standard output in one write; failures are ignored.
// The spelling is part of the program's interface and stays as it is.
void printUseage(std::string_view exec);

}  // namespace liftpass::cli
