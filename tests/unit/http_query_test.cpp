// Reading query parameters, unescaping and request targets.
#include <gtest/gtest.h>

#include <string>

#include "http/request_target.h"

namespace liftpass::http {
namespace {

// An absent name, an empty value and a malformed piece all give the empty string, so the result
// alone does not tell them apart. Names are decoded like values: in `request+id=3&request_id=4`
// the first name becomes `request id`, which does not match, and the second piece gives 4.
TEST(QueryValueTest, ReadsTheFirstValidPiece) {
  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"request_id=1001", "1001"},
      {"request_id=", ""},
      {"request_id", ""},
      {"request_id=%zz", ""},                // malformed escape: piece ignored
      {"request_id=%zz&request_id=7", "7"},  // ... and the next one counts
      {"request_id=%4", ""},
      {"request_id=5;x=1", ""},  // ";" makes the piece invalid
      {"request_id=5;x=1&request_id=6", "6"},
      {"request_id=a+b", "a b"},
      {"request_id=a%2Bb", "a+b"},
      {"request_id=%E6%A5%BC", "\xe6\xa5\xbc"},
      {"request_id=1&request_id=2", "1"},
      {"x=1&&request_id=9", "9"},  // empty piece skipped
      {"Request_ID=1", ""},        // names are case-sensitive
      {"request%5Fid=3", "3"},     // names are decoded before comparing
      {"request+id=3&request_id=4", "4"},
      {"request_id=a=b", "a=b"},  // split at the first "=" only
      {"request_id=%00", std::string(1, '\0')},
      {"other=1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryValue(c.query, "request_id"), c.expected) << "query: " << c.query;
  }
}

TEST(UnescapeTest, PathAndQueryModes) {
  // Shared by the calls below: each success replaces the earlier content, or the second result
  // would still begin with the first.
  std::string out;
  EXPECT_TRUE(Unescape("/a+b%20c", false, out));
  EXPECT_EQ(out, "/a+b c");
  EXPECT_TRUE(Unescape("/a+b%20c", true, out));
  EXPECT_EQ(out, "/a b c");
  EXPECT_TRUE(Unescape("%e4%B8%ad", false, out));
  EXPECT_EQ(out, "\xe4\xb8\xad");
  // An escape needs two hex digits: these are cut short by the end of the text or, in `a%g0` and
  // `%%`, hold another character.
  for (const char* bad : {"%", "%1", "a%g0", "%%", "/x%"}) {
    EXPECT_FALSE(Unescape(bad, false, out)) << bad;
  }
}

TEST(RequestTargetTest, SplitsAndDecodes) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  // The target is split at its first `?`, and only the path is decoded, so `%zz` is refused in the
  // path but passes in the query. An absolute URL without a path gives an empty path, not `/`.
  const Case cases[] = {
      {"/", true, "/", ""},
      {"/calc?request_id=7", true, "/calc", "request_id=7"},
      {"/calc?", true, "/calc", ""},
      {"/a%20b?x=%zz", true, "/a b", "x=%zz"},  // the query stays raw
      {"/%E6%A5%BC", true, "/\xe6\xa5\xbc", ""},
      {"/%00x", true, std::string("/\0x", 3), ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"http://example.com/calc?x=1", true, "/calc", "x=1"},
      {"http://example.com", true, "", ""},
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/100%", false, "", ""},
      {"calc", false, "", ""},
      {"example.com:80", false, "", ""},
  };
  for (const Case& c : cases) {
    RequestTarget t;
    EXPECT_EQ(ParseRequestTarget(c.target, t), c.ok) << c.target;
    // After a refusal the contents of `t` are not checked; the empty strings in those rows are
    // only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.rawQuery, c.query) << c.target;
  }
}

}  // namespace
}  // namespace liftpass::http
