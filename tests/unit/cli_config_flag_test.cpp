/*
 * Checks how ParseConfigFlag turns command-line words into a path, an error message or a request
 * for help, and what ConfigFlagHelp prints. One parameterized test body runs over three tables,
 * for paths, errors and help. It compares the outcome first, then the path or the message that
 * belongs to that outcome.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/config_flag.h"

namespace liftpass::cli {
namespace {

using Outcome = ConfigFlagResult::Outcome;

struct FlagCase {
  std::vector<std::string_view> args;
  Outcome outcome;
  // Not compared for kHelp, whose rows leave it empty.
  std::string pathOrMessage;  // the path for kPath, the message for kError
};

class ConfigFlagTest : public ::testing::TestWithParam<FlagCase> {};

// The brackets keep empty words and word borders visible: {"", "-bogus"} becomes [][-bogus].
std::string describe(const std::vector<std::string_view>& args) {
  std::string out;
  for (auto a : args) out += "[" + std::string(a) + "]";
  return out;
}

// Names each case after its arguments, so test names stay the same from build to build.
void PrintTo(const FlagCase& c, std::ostream* os) {
  *os << (c.args.empty() ? "(no arguments)" : describe(c.args));
}

TEST_P(ConfigFlagTest, Parses) {
  const FlagCase& c = GetParam();
  ConfigFlagResult r = ParseConfigFlag(c.args);
  // Stops here on a wrong outcome, since the field compared next would then belong to another
  // outcome.
  ASSERT_EQ(r.outcome, c.outcome) << describe(c.args) << " message: " << r.message;
  if (c.outcome == Outcome::kPath) {
    EXPECT_EQ(r.path, c.pathOrMessage) << describe(c.args);
  } else if (c.outcome == Outcome::kError) {
    EXPECT_EQ(r.message, c.pathOrMessage) << describe(c.args);
  }
}

// One or two dashes are equal, and the value is split off at the first '=', so "-config=a=b" gives
// "a=b". Without '=', the next word is the value even if it starts with a dash. An empty word ends
// the scan as a bare word does, which is why "-bogus" after it raises no error.
INSTANTIATE_TEST_SUITE_P(
    Paths, ConfigFlagTest,
    ::testing::Values(FlagCase{{}, Outcome::kPath, "config.json"},
                      FlagCase{{"-config", "p.json"}, Outcome::kPath, "p.json"},
                      FlagCase{{"--config", "p.json"}, Outcome::kPath, "p.json"},
                      FlagCase{{"-config=p.json"}, Outcome::kPath, "p.json"},
                      FlagCase{{"--config=p.json"}, Outcome::kPath, "p.json"},
                      FlagCase{{"-config="}, Outcome::kPath, ""},
                      FlagCase{{"-config=a=b"}, Outcome::kPath, "a=b"},
                      FlagCase{{"-config", "-weird"}, Outcome::kPath, "-weird"},
                      FlagCase{{"-config", "--"}, Outcome::kPath, "--"},
                      FlagCase{
                          {"-config", "a", "--config=b"}, Outcome::kPath, "b"},  // last one wins
                      // A bare word, "-" or "--" ends the scan; nothing after it counts.
                      FlagCase{{"p.json"}, Outcome::kPath, "config.json"},
                      FlagCase{{"word", "-config", "p.json"}, Outcome::kPath, "config.json"},
                      FlagCase{{"-", "-config", "p.json"}, Outcome::kPath, "config.json"},
                      FlagCase{{"--", "-config", "p.json"}, Outcome::kPath, "config.json"},
                      FlagCase{{"-config", "a", "word", "-bogus"}, Outcome::kPath, "a"},
                      FlagCase{{"-config", "a", "--", "-config", "b"}, Outcome::kPath, "a"},
                      FlagCase{{"", "-bogus"}, Outcome::kPath, "config.json"}));

// Syntax errors quote the whole word, while the other messages give the name with one dash and
// without its value: "--port=1" is reported as "-port". Names are case-sensitive. In the last row
// a valid path was already read, yet the later unknown flag still makes the outcome an error.
INSTANTIATE_TEST_SUITE_P(
    Errors, ConfigFlagTest,
    ::testing::Values(
        FlagCase{{"---config", "p"}, Outcome::kError, "bad flag syntax: ---config"},
        FlagCase{{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
        FlagCase{{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
        FlagCase{{"-config"}, Outcome::kError, "flag needs an argument: -config"},
        FlagCase{{"--config"}, Outcome::kError, "flag needs an argument: -config"},
        FlagCase{{"-Config", "p"}, Outcome::kError, "flag provided but not defined: -Config"},
        FlagCase{{"--port=1"}, Outcome::kError, "flag provided but not defined: -port"},
        FlagCase{{"-c", "p"}, Outcome::kError, "flag provided but not defined: -c"},
        FlagCase{{"-config", "a", "-x"}, Outcome::kError, "flag provided but not defined: -x"}));

// Help ends the scan where it is met, so the "-bogus" after "-h" is not reported; a value, as in
// "-help=1", changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Help, ConfigFlagTest,
    ::testing::Values(FlagCase{{"-h"}, Outcome::kHelp, ""},
                      FlagCase{{"--help"}, Outcome::kHelp, ""},
                      FlagCase{{"-help=1"}, Outcome::kHelp, ""},
                      FlagCase{{"-config", "a", "-h", "-bogus"}, Outcome::kHelp, ""}));

TEST(ConfigFlagHelp, NamesTheParserAndTheOption) {
  EXPECT_EQ(ConfigFlagHelp("start"),
            "Usage of start:\n  -config string\n    \t配置文件路径 (default \"config.json\")\n");
  EXPECT_EQ(ConfigFlagHelp("updatedb"),
            "Usage of updatedb:\n  -config string\n    \t配置文件路径 (default \"config.json\")\n");
}

}  // namespace
}  // namespace liftpass::cli
