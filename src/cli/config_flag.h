// The option parser of `start` and `updatedb`: one text option, -config.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace liftpass::cli {

inline constexpr std::string_view kDefaultConfigPath = "config.json";

struct ConfigFlagResult {
  enum class Outcome {
    kPath,   // parsed; `path` holds the configuration path
    kHelp,   // -h or -help: show the help text, exit 0
    kError,  // `message` says what was wrong: show it and the help text, exit 2
  };
  Outcome outcome = Outcome::kPath;
  std::string path{kDefaultConfigPath};
  std::string message;
};

// Scans the arguments after the command word. The scan stops at the first
// argument that is "-" or does not start with "-", and after "--"; later
// arguments are ignored. "-config P", "--config P", "-config=P" and "--config=P"
// all set the path; the last one given wins. No side effects.
ConfigFlagResult ParseConfigFlag(const std::vector<std::string_view>& args);

// The help text of the parser called `parserName` (the command word).
std::string ConfigFlagHelp(std::string_view parserName);

}  // namespace liftpass::cli
