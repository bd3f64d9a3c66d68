// Text pieces every module shares: JSON string literals and UTF-8 decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/json_quote.h"
#include "base/utf8.h"

namespace liftpass {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(JsonQuoteTest, EncodesAsRepliesRequire) {
  const TextCase cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x01\x1f\x08\x0c", "\"\\u0001\\u001f\\u0008\\u000c\""},
      {"<b>&amp;</b>", "\"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\""},
      {"\x7f", "\"\x7f\""},
      {"需要request_id参数", "\"需要request_id参数\""},
      {"line\u2028para\u2029end", "\"line\\u2028para\\u2029end\""},
      {"bad\xff byte", "\"bad\\ufffd byte\""},
      {"\xe4\xb8", "\"\\ufffd\\ufffd\""},             // truncated three-byte sequence
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate U+D800
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong "/"
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji kept
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD stays as it is
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(JsonQuote(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(Utf8Test, DecodesAndRejects) {
  struct Case {
    std::string text;
    char32_t rune;
    std::size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe6\xa5\xbc", 0x697C, 3, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\xf4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
      {"\xe0\x80\x80", 0, 1, false},      // overlong
      {"\x80", 0, 1, false},
      {"\xc3", 0, 1, false},
      {"\xc3(", 0, 1, false},
  };
  for (const Case& c : cases) {
    const DecodedRune r = DecodeRune(c.text, 0);
    EXPECT_EQ(r.valid, c.valid) << c.text;
    EXPECT_EQ(r.size, c.size) << c.text;
    if (c.valid) {
      EXPECT_EQ(r.rune, c.rune) << c.text;
      std::string back;
      AppendRune(back, r.rune);
      EXPECT_EQ(back, c.text);
    } else {
      EXPECT_EQ(r.rune, kReplacementRune) << c.text;
    }
  }
}

TEST(Utf8Test, AppendsWhatIsNoCodePointAsReplacement) {
  const std::pair<char32_t, std::string> cases[] = {
      {0xD800, "\xef\xbf\xbd"},      {0xDFFF, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
      {0xD7FF, "\xed\x9f\xbf"},      {0xE000, "\xee\x80\x80"}, {0x7F, "\x7f"},
      {0x10000, "\xf0\x90\x80\x80"},
  };
  for (const auto& [rune, expected] : cases) {
    std::string out;
    AppendRune(out, rune);
    EXPECT_EQ(out, expected) << std::hex << static_cast<std::uint32_t>(rune);
  }
}

}  // namespace
}  // namespace liftpass
