// The JSON syntax check that comes before decoding the configuration.
#include "config/json_syntax.h"

#include <string>
#include <vector>

#include "config/json_text.h"

namespace liftpass::config {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A single forward scan with an explicit stack of open containers. Every step
// returns false once a problem is found; the text of the first one is kept.
class Checker {
 public:
  explicit Checker(std::string_view in) : in_(in) {}

  base::Error Run() {
    if (!scanDocument()) return base::Error::New(problem_);
    return base::Error();
  }

 private:
  bool scanDocument() {
    bool wantValue = true;  // expecting a value, or standing just after one
    for (;;) {
      if (wantValue) {
        if (!skipSpaceNotEnd()) return false;
        char c = in_[pos_];
        if (c == '{' || c == '[') {
          const char close = c == '{' ? '}' : ']';
          ++pos_;
          if (!skipSpaceNotEnd()) return false;
          if (in_[pos_] == close) {  // empty container: a complete value
            ++pos_;
            wantValue = false;
            continue;
          }
          stack_.push_back(c);
          if (c == '{' && !scanKeyAndColon()) return false;
          continue;
        }
        if (!scanScalar()) return false;
        wantValue = false;
        continue;
      }

      if (stack_.empty()) {
        skipSpace();
        if (!atEnd()) return fail(in_[pos_], "after top-level value");
        return true;
      }
      if (!skipSpaceNotEnd()) return false;
      char c = in_[pos_];
      bool inObject = stack_.back() == '{';
      if (c == ',') {
        ++pos_;
        if (inObject) {
          if (!skipSpaceNotEnd() || !scanKeyAndColon()) return false;
        }
        wantValue = true;
      } else if (c == (inObject ? '}' : ']')) {
        ++pos_;
        stack_.pop_back();
      } else {
        return fail(c, inObject ? "after object key:value pair" : "after array element");
      }
    }
  }

  bool atEnd() const { return pos_ >= in_.size(); }
  void skipSpace() {
    while (!atEnd() && isSpace(in_[pos_])) ++pos_;
  }
  // Skips whitespace; false (truncated input) when nothing follows it.
  bool skipSpaceNotEnd() {
    skipSpace();
    return notEnd();
  }
  bool notEnd() {
    if (!atEnd()) return true;
    problem_ = "unexpected end of JSON input";
    return false;
  }
  bool fail(char c, std::string_view where) {
    problem_ = "invalid character ";
    problem_ += DescribeJsonByte(static_cast<unsigned char>(c));
    problem_ += ' ';
    problem_ += where;
    return false;
  }

  // At the first byte of an object key: the key string, then ':'.
  bool scanKeyAndColon() {
    if (in_[pos_] != '"') return fail(in_[pos_], "looking for beginning of object key string");
    if (!scanString() || !skipSpaceNotEnd()) return false;
    if (in_[pos_] != ':') return fail(in_[pos_], "after object key");
    ++pos_;
    return true;
  }

  bool scanScalar() {
    char c = in_[pos_];
    switch (c) {
      case '"':
        return scanString();
      case 't':
        return scanLiteral("true");
      case 'f':
        return scanLiteral("false");
      case 'n':
        return scanLiteral("null");
      default:
        if (c == '-' || isDigit(c)) return scanNumber();
        return fail(c, "looking for beginning of value");
    }
  }

  bool scanLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (!notEnd()) return false;
      if (in_[pos_] != word[i]) {
        std::string where = "in literal ";
        where += word;
        where += " (expecting ";
        where += DescribeJsonByte(static_cast<unsigned char>(word[i]));
        where += ')';
        return fail(in_[pos_], where);
      }
    }
    return true;
  }

  void skipDigits() {
    while (!atEnd() && isDigit(in_[pos_])) ++pos_;
  }

  bool scanNumber() {
    if (in_[pos_] == '-') {
      ++pos_;
      if (!notEnd()) return false;
      if (!isDigit(in_[pos_])) return fail(in_[pos_], "in numeric literal");
    }
    if (in_[pos_] == '0') {
      ++pos_;  // no leading zeros: a digit after this ends the number
    } else {
      skipDigits();
    }
    if (!atEnd() && in_[pos_] == '.') {
      ++pos_;
      if (!notEnd()) return false;
      if (!isDigit(in_[pos_])) return fail(in_[pos_], "after decimal point in numeric literal");
      skipDigits();
    }
    if (!atEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!notEnd()) return false;
      if (in_[pos_] == '+' || in_[pos_] == '-') {
        ++pos_;
        if (!notEnd()) return false;
      }
      if (!isDigit(in_[pos_])) return fail(in_[pos_], "in exponent of numeric literal");
      skipDigits();
    }
    return true;
  }

  // At the opening quote; leaves the position after the closing one. Bytes of
  // 0x80 and above pass here; the decoder replaces invalid UTF-8 later.
  bool scanString() {
    ++pos_;
    for (;;) {
      if (!notEnd()) return false;
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail(static_cast<char>(c), "in string literal");
      ++pos_;
      if (c != '\\') continue;
      if (!notEnd()) return false;
      char e = in_[pos_];
      switch (e) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          continue;
        case 'u':
          ++pos_;
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (!notEnd()) return false;
            if (!isHex(in_[pos_])) return fail(in_[pos_], "in \\u hexadecimal character escape");
          }
          continue;
        default:
          return fail(e, "in string escape code");
      }
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<char> stack_;  // open containers, innermost last
  std::string problem_;
};

}  // namespace

base::Error CheckJsonSyntax(std::string_view input) { return Checker(input).Run(); }

}  // namespace liftpass::config
