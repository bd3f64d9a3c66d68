// Text pieces every module shares: JSON string literals, UTF-8 decoding, the
// escaping of control bytes in log lines and system error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/json_quote.h"
#include "base/reason_text.h"
#include "base/text_escape.h"
#include "base/utf8.h"

namespace liftpass::base {
namespace {

// The fields are std::string rather than pointers, so that a row can hold a NUL when given its
// length.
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
  // An invalid sequence has size 1 whatever its length, so a reader can step over one byte and try
  // again: after c3 the "(" is still there to be decoded by itself. The 0 in these rows is not
  // compared; the rune must be kReplacementRune.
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
  // The surrogates D800 to DFFF and values from 110000 up have no encoding and become U+FFFD; D7FF
  // and E000, right beside the surrogates, encode as themselves. 10000 is the first to need four
  // bytes.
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

TEST(EscapeControlBytesTest, EscapesControlBytesButTabAndKeepsEverythingElse) {
  // Line breaks must not survive, or one value could start a second log line. A backslash is not
  // doubled, so the result cannot always be turned back into the input.
  const TextCase cases[] = {
      {"", ""},
      {"1001", "1001"},
      {"x\r\ny", "x\\r\\ny"},
      {"x\r\n2026/01/02 03:04:05 forged", "x\\r\\n2026/01/02 03:04:05 forged"},
      {"a\tb", "a\tb"},  // tab stays: it cannot begin a line
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x07\x08\x0b\x0c\x1b[31m\x1f", "\\x01\\x07\\x08\\x0b\\x0c\\x1b[31m\\x1f"},
      {"del\x7f", "del\\x7f"},
      {" ~", " ~"},                                          // 0x20 and 0x7E are plain
      {"back\\slash \"q\" %41+", "back\\slash \"q\" %41+"},  // no quoting beyond controls
      {"张三", "张三"},
      {"\xff\xfe\x80 bad", "\xff\xfe\x80 bad"},  // invalid UTF-8 kept byte for byte
      {"\xc2\x85next", "\xc2\x85next"},          // U+0085 is two bytes of 0x80 and up
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(EscapeControlBytes(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(EscapeControlBytesTest, EveryByteValue) {
  // Bytes from 0x80 up are negative where char is signed, so a plain comparison with 0x20 would
  // escape them; the last branch catches that.
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string out = EscapeControlBytes(in);
    if (b == '\r') {
      EXPECT_EQ(out, "\\r");
    } else if (b == '\n') {
      EXPECT_EQ(out, "\\n");
    } else if ((b < 0x20 && b != '\t') || b == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      // The high four bits pick the first digit and the low four the second: 0x1B gives 1 and b.
      EXPECT_EQ(out, std::string("\\x") + kHex[b >> 4] + kHex[b & 0xF]) << b;
    } else {
      EXPECT_EQ(out, in) << b;
    }
  }
}

TEST(SystemErrorText, NamesOperationPathAndLowerCaseReason) {
  EXPECT_EQ(SystemErrorText("open", "config.json", ENOENT),
            "open config.json: no such file or directory");
  EXPECT_EQ(SystemErrorText("read", "/etc", EISDIR), "read /etc: is a directory");
  // An empty path leaves its place empty, so the space before the colon stays.
  EXPECT_EQ(SystemErrorText("open", "", EACCES), "open : permission denied");
}

}  // namespace
}  // namespace liftpass::base
