// The option parser of `start` and `updatedb`: one text option, -config.
#include "cli/config_flag.h"

#include "notice/catalogue.h"

namespace liftpass::cli {

ConfigFlagResult ParseConfigFlag(const std::vector<std::string_view>& args) {
  using Outcome = ConfigFlagResult::Outcome;
  ConfigFlagResult result;
  auto failWith = [&result](std::string message) {
    result.outcome = Outcome::kError;
    result.message = std::move(message);
    return result;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a bare word or "-" ends the options
    std::size_t minuses = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is itself consumed
      minuses = 2;
    }
    std::string_view name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failWith(notice::Format(notice::kFlagSyntax.text, {arg}));
    }
    bool hasValue = false;
    std::string_view value;
    // The first "=" after the first character splits name and value.
    if (std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "config") {
      if (name == "h" || name == "help") {
        result.outcome = Outcome::kHelp;
        return result;
      }
      return failWith(notice::Format(notice::kFlagUndefined.text, {name}));
    }
    if (!hasValue) {
      if (i + 1 >= args.size())
        return failWith(notice::Format(notice::kFlagNeedsValue.text, {name}));
      value = args[++i];  // taken as the value whatever it looks like
    }
    result.path = std::string(value);
  }
  return result;
}

std::string ConfigFlagHelp(std::string_view parserName) {
  std::string out = notice::Format(notice::kFlagHelp.text, {parserName});
  out += "\n  -config string\n    \t配置文件路径 (default \"";
  out += kDefaultConfigPath;
  out += "\")\n";
  return out;
}

}  // namespace liftpass::cli
