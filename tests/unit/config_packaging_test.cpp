// The packaged configurations and the docs' key tables against the key table: a key added
// to the table and nowhere else fails here, saying what to write where.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "config/server_config_fields.h"

namespace liftpass::config {
namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(LIFTPASS_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A packaged configuration as the table gives it: every key, in the table's order, in the
// layout democonfig uses, with a final newline.
std::string packagedText(bool container) {
  std::string out = "{\n";
  const auto fields = ServerConfigFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const ConfigField& f = fields[i];
    const std::string_view value = container && !f.container.empty() ? f.container : f.packaged;
    out += "    \"" + std::string(f.key) + "\": " + std::string(value);
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  return out + "}\n";
}

// The packaged value as the docs write it: a number bare, a text in backticks.
std::string shownValue(const ConfigField& f) {
  if (f.kind == FieldKind::kInt64) return std::string(f.packaged);
  return "`" + std::string(f.packaged.substr(1, f.packaged.size() - 2)) + "`";
}

bool packagedOn(const ConfigField& f) { return f.packaged != "\"\"" && f.packaged != "0"; }

class PackagedConfig : public ::testing::TestWithParam<bool> {};

// Byte for byte what the table gives; on a difference, the wanted file is written beside
// the test binary, to be copied over the packaged one.
TEST_P(PackagedConfig, IsTheTablesValues) {
  const bool container = GetParam();
  const std::string path = container ? "packaging/container-config.json" : "packaging/config.json";
  const std::string wanted = packagedText(container);
  if (readSource(path) != wanted) {
    const std::string out = container ? "container-config.json" : "config.json";
    std::ofstream(std::string(LIFTPASS_BINARY_DIR) + "/" + out, std::ios::binary) << wanted;
    ADD_FAILURE() << path << " differs from the key table; the table's version is in "
                  << LIFTPASS_BINARY_DIR << "/" << out << ":\n"
                  << wanted;
  }
  const DecodedConfig d = DecodeServerConfig(wanted);
  ASSERT_FALSE(d.err) << d.err.Text();
  const base::Error err = CheckServerConfig(d.value);
  EXPECT_FALSE(err) << "a packaged value the load refuses: " << err.Text();
}

INSTANTIATE_TEST_SUITE_P(UnitAndContainer, PackagedConfig, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Container" : "Unit"; });

// The rows of the key table of docs/configuration.md: the text from "| key | live | meaning |"
// to the first line that is not a row.
std::vector<std::string> docKeyRows() {
  const std::string doc = readSource("docs/configuration.md");
  std::vector<std::string> rows;
  const std::size_t head = doc.find("\n| key | live | meaning |\n");
  EXPECT_NE(head, std::string::npos) << "docs/configuration.md has no key table";
  if (head == std::string::npos) return rows;
  std::istringstream lines(doc.substr(head + 1));
  std::string line;
  std::getline(lines, line);  // the head
  std::getline(lines, line);  // |---|---|---|
  while (std::getline(lines, line) && line.starts_with("| ")) rows.push_back(line);
  return rows;
}

// The keys a row's first cell names, each in backticks.
std::vector<std::string> keysOf(const std::string& row) {
  const std::string cell = row.substr(2, row.find(" |", 1) - 2);
  std::vector<std::string> keys;
  for (std::size_t at = cell.find('`'); at != std::string::npos;) {
    const std::size_t end = cell.find('`', at + 1);
    keys.push_back(cell.substr(at + 1, end - at - 1));
    at = cell.find('`', end + 1);
  }
  return keys;
}

// The second cell of a row: "yes" when a hangup reloads its keys, "no" when they wait for a
// restart.
std::string liveCellOf(const std::string& row) {
  const std::size_t start = row.find(" | ", 1) + 3;
  return row.substr(start, row.find(" |", start) - start);
}

// Every key has a row and every row names keys of the table, in the table's order; an
// optional key's row says what off means and, when the package turns it on, its value; the
// live cell says what the reload does with it.
TEST(ConfigurationDocKeyTable, FollowsTheTable) {
  std::vector<std::string> named;
  std::vector<std::string> rowOf;
  for (const std::string& row : docKeyRows()) {
    for (const std::string& key : keysOf(row)) {
      named.push_back(key);
      rowOf.push_back(row);
    }
  }
  std::vector<std::string> keys;
  for (const ConfigField& f : ServerConfigFields()) keys.emplace_back(f.key);
  ASSERT_EQ(named, keys) << "docs/configuration.md's key table names other keys than the key table";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ConfigField& f = ServerConfigFields()[i];
    EXPECT_EQ(liveCellOf(rowOf[i]), f.live ? "yes" : "no") << f.key << ": the live cell";
    if (!f.Optional()) continue;
    EXPECT_NE(rowOf[i].find(f.off), std::string::npos)
        << f.key << ": the row does not say what off means (" << f.off << ")";
    if (packagedOn(f)) {
      EXPECT_NE(rowOf[i].find("the package sets " + shownValue(f)), std::string::npos)
          << f.key << ": the row does not say \"the package sets " << shownValue(f) << "\"";
    }
  }
}

// The man page's CONFIGURATION section: one entry (".TP", then ".B key") per key, in the
// table's order, each optional one saying what off means and the packaged value.
TEST(ManPageKeyList, FollowsTheTable) {
  const std::string page = readSource("packaging/liftpass.1");
  const std::size_t start = page.find("\n.SH CONFIGURATION\n");
  ASSERT_NE(start, std::string::npos) << "the man page has no CONFIGURATION section";
  const std::size_t end = page.find("\n.SH ", start + 1);
  const std::string section = page.substr(start, end - start);
  std::vector<std::string> keys;
  std::vector<std::string> entries;
  for (std::size_t at = section.find("\n.TP\n.B "); at != std::string::npos;) {
    const std::size_t keyStart = at + 8;
    const std::size_t keyEnd = section.find('\n', keyStart);
    const std::size_t next = section.find("\n.TP\n", keyEnd);
    keys.push_back(section.substr(keyStart, keyEnd - keyStart));
    // Filled text: a line break is a space.
    std::string entry = section.substr(keyEnd, next == std::string::npos ? next : next - keyEnd);
    std::replace(entry.begin(), entry.end(), '\n', ' ');
    entries.push_back(entry);
    at = section.find("\n.TP\n.B ", keyEnd);
  }
  std::vector<std::string> wanted;
  for (const ConfigField& f : ServerConfigFields()) wanted.emplace_back(f.key);
  ASSERT_EQ(keys, wanted) << "the man page's key list names other keys than the key table";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ConfigField& f = ServerConfigFields()[i];
    if (!f.Optional()) continue;
    EXPECT_NE(entries[i].find(f.off), std::string::npos)
        << f.key << ": the entry does not say what off means (" << f.off << ")";
    if (packagedOn(f)) {
      // A text in italics, as the page writes values.
      std::string shown = shownValue(f);
      if (f.kind == FieldKind::kText) shown = "\\fI" + shown.substr(1, shown.size() - 2) + "\\fP";
      EXPECT_NE(entries[i].find("the package sets " + shown), std::string::npos)
          << f.key << ": the entry does not say \"the package sets " << shown << "\"";
    }
  }
}

// The drain's bound with the packaged values: the grace, one try's limit for a lookup under
// way when it ends, and a second for the closing.
std::int64_t drainBound(bool container) {
  std::int64_t grace = -1;
  std::int64_t tryLimit = -1;
  for (const ConfigField& f : ServerConfigFields()) {
    const std::string value(container && !f.container.empty() ? f.container : f.packaged);
    if (f.key == "shutdown_grace_seconds") grace = std::stoll(value);
    if (f.key == "db_timeout_seconds") tryLimit = std::stoll(value);
  }
  EXPECT_GT(grace, 0) << "the package drains";
  EXPECT_GT(tryLimit, 0) << "the package bounds a try";
  return grace + tryLimit + 1;
}

// Every stop time-out the package sets or the docs advise, for the unit and for a container
// runtime, waits at least 5 s longer than the drain may take, so that the stop never ends in
// SIGKILL.
TEST(StopTimeouts, StayFiveSecondsAboveTheDrainsBound) {
  struct Advice {
    const char* what;
    std::regex pattern;
    bool container;
  };
  const Advice kinds[] = {
      {"TimeoutStopSec", std::regex(R"(TimeoutStopSec=(\d+)s)"), false},
      {"podman/docker stop -t", std::regex(R"((?:podman|docker) stop -t (\d+))"), true},
      {"--stop-timeout", std::regex(R"(--stop-timeout[ =](\d+))"), true},
      {"stop_grace_period", std::regex(R"(stop_grace_period: ?"?(\d+)s)"), true},
      {"terminationGracePeriodSeconds", std::regex(R"(terminationGracePeriodSeconds: (\d+))"),
       true},
  };
  std::vector<std::string> files = {"README.md", "packaging/liftpass.service.in",
                                    "packaging/Containerfile"};
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(LIFTPASS_SOURCE_DIR) + "/docs")) {
    if (entry.path().extension() == ".md")
      files.push_back("docs/" + entry.path().filename().string());
  }
  int unitSeen = 0;
  int containerSeen = 0;
  for (const std::string& file : files) {
    const std::string text = readSource(file);
    for (const Advice& kind : kinds) {
      const std::int64_t wanted = drainBound(kind.container) + 5;
      for (auto it = std::sregex_iterator(text.begin(), text.end(), kind.pattern);
           it != std::sregex_iterator(); ++it) {
        ++(kind.container ? containerSeen : unitSeen);
        EXPECT_GE(std::stoll((*it)[1].str()), wanted)
            << file << ": " << (*it)[0].str() << " is less than 5 s above the drain's bound ("
            << wanted - 5 << " s: shutdown_grace_seconds + db_timeout_seconds + 1)";
      }
    }
  }
  EXPECT_GE(unitSeen, 2) << "the unit's TimeoutStopSec and the docs' mention of it";
  EXPECT_GE(containerSeen, 2) << "the docs' advice for a container runtime";
}

}  // namespace
}  // namespace liftpass::config
