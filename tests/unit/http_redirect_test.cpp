// Trailing-slash redirects: path cleaning, the forwarded prefix, the location
// and the link body.
#include <gtest/gtest.h>

#include <string>

#include "http/redirect.h"

namespace liftpass::http {
namespace {

// Pins the exact text of trailing-slash redirects, from the path cleaner up to the HTML link body.
// Table rows go through the function under test and are compared as whole strings, with the inputs
// streamed into the failure message. The cleaning rules checked first matter again for the
// forwarded prefix, which is cleaned before the path is joined to it.
TEST(CleanPathTest, ResolvesLexically) {
  struct Case {
    std::string path;
    std::string expected;
  };
  // A rooted path drops ".." at its root, while a relative one keeps what it cannot cancel: in
  // "a/b/../../../c" two ".." cancel b and a, and the third stays, giving "../c". A result left
  // with nothing becomes ".".
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"/abc/", "/abc"},
      {"a//b///c", "a/b/c"},
      {"/./a/.", "/a"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../../c", "../c"},
      {"/a/b/..c", "/a/b/..c"},
      {".", "."},
      {"./", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.expected) << "path: " << c.path;
  }
}

TEST(TrailingSlashRedirectTest, Locations) {
  struct Case {
    std::string path;
    std::string query;
    std::string prefix;
    std::string location;
  };
  // The prefix is cleaned before characters are stripped: "/a/../b//c" gives "/b/c", whereas
  // losing its dots first would leave "/a/b/c".
  const Case cases[] = {
      {"/calc/", "", "", "/calc"},
      {"/calc/", "request_id=7", "", "/calc?request_id=7"},
      {"//", "", "", "/"},
      {"//", "a=1", "", "/?a=1"},
      {"/calc", "", "", "/calc/"},  // a route with the slash, a request without
      {"/calc/", "", "/api", "/api/calc"},
      {"/calc/", "", "/api/", "/api/calc"},
      {"/calc/", "", "/a/../b//c", "/b/c/calc"},
      {"/calc/", "", "/a$b_c.d-e", "/abcd-e/calc"},  // only letters, digits, "/" and "-" stay
      {"/calc/", "", "/", "/calc"},
      {"/calc/", "", ".", "/calc"},  // cleans to ".": no prefix
      {"/calc/", "q=1", "/p", "/p/calc?q=1"},
      {"/calc/", "q=%E6%A5%BC&x=1", "", "/calc?q=%E6%A5%BC&x=1"},
      {"/calc/", "q=\xe6\xa5\xbc", "", "/calc?q=%E6%A5%BC"},  // non-ASCII as %XX
      {"/calc/", "", "...", "/calc"},  // a prefix stripped to nothing names no host
      {"/calc/", "", "_", "/calc"},
      {"/calc/", "", "//evil", "/evil/calc"},
      {"/calc/", "", "api", "api/calc"},  // a relative prefix stays relative
      {"//", "", "api", "api/"},
  };
  for (const Case& c : cases) {
    const TrailingSlashRedirect r = MakeTrailingSlashRedirect(c.path, c.query, c.prefix);
    EXPECT_EQ(r.location, c.location) << c.path << " ? " << c.query << " prefix " << c.prefix;
  }
}

TEST(TrailingSlashRedirectTest, BodyLinksTheLocation) {
  EXPECT_EQ(MakeTrailingSlashRedirect("/calc/", "", "").body,
            "<a href=\"/calc\">Moved Permanently</a>.\n\n");
  // Escaping belongs to the link body alone; the location rows above keep their "&" as it is.
  EXPECT_EQ(MakeTrailingSlashRedirect("/calc/", "a=1&b='x'", "").body,
            "<a href=\"/calc?a=1&amp;b=&#39;x&#39;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(MakeTrailingSlashRedirect("/calc/", "q=\xe6\xa5\xbc", "").body,
            "<a href=\"/calc?q=%E6%A5%BC\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(HtmlEscape("<\"&'>"), "&lt;&#34;&amp;&#39;&gt;");
}

}  // namespace
}  // namespace liftpass::http
