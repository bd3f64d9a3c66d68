// The service's metrics against the list of docs/operations.md and the admin test's list of series:
// a metric or a label value added to the code and not to both fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "metrics/service_metrics.h"
#include "service/floor_query.h"

namespace liftpass::service {
namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(LIFTPASS_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text from `start` to the first occurrence of `end` after it.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  const std::size_t from = text.find(start);
  EXPECT_NE(from, std::string::npos) << start;
  if (from == std::string::npos) return "";
  return text.substr(from, text.find(end, from + start.size()) - from);
}

// The service's own families (liftpass_*), each with the label values its series carry
// before any traffic (labels whose values depend on traffic or the build left out).
std::map<std::string, std::set<std::string>> exposedFamilies() {
  metrics::ServiceMetrics metrics("test");
  const FloorQuery query(FloorQueryDeps{}, metrics);  // makes the outcome series
  metrics.CountHttpReply(200);  // the by-code series come with the first reply
  const std::string text = metrics.Expose();
  std::map<std::string, std::set<std::string>> families;
  const std::regex type(R"(# TYPE (liftpass_\w+) )");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), type); it != std::sregex_iterator();
       ++it) {
    families[(*it)[1]];
  }
  const std::regex series(R"((liftpass_\w+)\{(\w+)="([^"]*)\"\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), series);
       it != std::sregex_iterator(); ++it) {
    std::string family = (*it)[1];
    for (const char* suffix : {"_bucket", "_count", "_sum"}) {
      if (!families.count(family) && family.ends_with(suffix)) {
        family.resize(family.size() - std::string(suffix).size());
      }
    }
    const std::string label = (*it)[2];
    if (label != "version" && label != "code" && label != "le") families[family].insert((*it)[3]);
  }
  EXPECT_GT(families.size(), 10u);
  return families;
}

// The paragraph "Metrics: ..." of docs/operations.md (The admin listener) names every family,
// and every label value in backticks.
TEST(MetricsDocs, OperationsDocNamesEveryFamilyAndLabelValue) {
  const std::string doc = readSource("docs/operations.md");
  const std::string list = between(doc, "\nMetrics: `liftpass_", "\n\n");
  for (const auto& [family, values] : exposedFamilies()) {
    EXPECT_TRUE(list.find("`" + family + "`") != std::string::npos ||
                list.find("`" + family + "{") != std::string::npos)
        << "docs/operations.md's metrics (The admin listener) do not name `" << family << "`";
    for (const std::string& value : values) {
      EXPECT_NE(list.find("`" + value + "`"), std::string::npos)
          << "docs/operations.md's metrics do not name the value `" << value << "` of " << family;
    }
  }
  // And names nothing the service does not have.
  const auto families = exposedFamilies();
  const std::regex named(R"(`(liftpass_\w+)[`{])");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), named);
       it != std::sregex_iterator(); ++it) {
    EXPECT_TRUE(families.count((*it)[1]))
        << "docs/operations.md names " << (*it)[1] << ", which is not exposed";
  }
}

// The end-to-end test that checks a live exposition has every series asks for every
// family and label value.
TEST(MetricsDocs, TheAdminTestAsksForEverySeries) {
  const std::string test =
      between(readSource("tests/e2e/test_admin.py"),
              "def test_exposition_passes_promtool_and_has_every_series", "\ndef ");
  for (const auto& [family, values] : exposedFamilies()) {
    EXPECT_NE(test.find(family), std::string::npos)
        << "tests/e2e/test_admin.py's series list lacks " << family;
    for (const std::string& value : values) {
      EXPECT_NE(test.find("\"" + value + "\""), std::string::npos)
          << "tests/e2e/test_admin.py's series list lacks the value \"" << value << "\" of "
          << family;
    }
  }
}

}  // namespace
}  // namespace liftpass::service
