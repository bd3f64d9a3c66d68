// Strict decoding of the configuration file into ServerConfig.
//
// Two passes: the whole text is first checked for well-formedness, so a syntax
// error anywhere rejects the file before any field is touched; then a simple
// walk over the known-good text fills the fields.

#include <cstdint>
#include <limits>
#include <string>

#include "base/utf8.h"
#include "config/json_syntax.h"
#include "config/json_text.h"
#include "config/server_config.h"
#include "config/server_config_fields.h"

namespace liftpass::config {

namespace {

// Simple case folding of one code point onto the ASCII letters our keys use:
// besides A-Z, the long s (U+017F) folds to 's' and the Kelvin sign (U+212A) to 'k'.
char32_t foldRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x017F) return 's';
  if (r == 0x212A) return 'k';
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const base::DecodedRune ra = base::DecodeRune(a, i);
    const base::DecodedRune rb = base::DecodeRune(b, j);
    if (foldRune(ra.rune) != foldRune(rb.rune)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

// Exact match first; only when no key matches exactly does letter case stop mattering.
const ConfigField* findField(std::string_view key) {
  for (const ConfigField& f : ServerConfigFields()) {
    if (f.key == key) return &f;
  }
  for (const ConfigField& f : ServerConfigFields()) {
    if (equalFold(f.key, key)) return &f;
  }
  return nullptr;
}

// Parses an integer literal (no fraction, no exponent) into int64; false if it
// is not one or does not fit.
bool parseInt64(std::string_view lit, std::int64_t& out) {
  bool negative = !lit.empty() && lit[0] == '-';
  std::size_t i = negative ? 1 : 0;
  if (i >= lit.size()) return false;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < lit.size(); ++i) {
    char c = lit[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10))) return false;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

// Walks a document that has already passed CheckJsonSyntax.
class Filler {
 public:
  explicit Filler(std::string_view in) : in_(in) {}

  DecodedConfig Run() {
    skipSpace();
    char c = in_[pos_];
    if (c == 'n') return {};  // top-level null: nothing to fill
    if (c != '{') {
      noteTypeError(kindAt() + " into value of type ServerConfig");
      return {ServerConfig{}, typeError_};
    }
    ++pos_;
    skipSpace();
    if (in_[pos_] == '}') return {config_, base::Error()};
    for (;;) {
      std::string key = DecodeJsonStringBody(stringBody());
      skipSpace();
      ++pos_;  // ':'
      skipSpace();
      const ConfigField* field = findField(key);
      if (field == nullptr) {
        skipValue();
      } else {
        fill(*field);
      }
      skipSpace();
      if (in_[pos_] == ',') {
        ++pos_;
        skipSpace();
        continue;
      }
      break;  // '}'; anything after it is whitespace, as checked
    }
    return {config_, typeError_};
  }

 private:
  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\r' || in_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // The kind of the value at the position, as named in type errors.
  std::string kindAt() {
    switch (in_[pos_]) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      case 'n':
        return "null";
      default:
        return "number " + std::string(numberAt());
    }
  }

  std::string_view numberAt() const {
    std::size_t end = pos_;
    while (end < in_.size() &&
           std::string_view("-+.eE0123456789").find(in_[end]) != std::string_view::npos) {
      ++end;
    }
    return in_.substr(pos_, end - pos_);
  }

  // At an opening quote: returns the raw body and moves past the closing quote.
  std::string_view stringBody() {
    std::size_t start = ++pos_;
    while (in_[pos_] != '"') pos_ += in_[pos_] == '\\' ? 2 : 1;
    return in_.substr(start, pos_++ - start);
  }

  // Skips one value of any depth without recursion.
  void skipValue() {
    std::size_t depth = 0;
    do {
      char c = in_[pos_];
      if (c == '"') {
        stringBody();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos_;
      } else if (c == 't' || c == 'n') {
        pos_ += 4;
      } else if (c == 'f') {
        pos_ += 5;
      } else if (c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else {
        pos_ += numberAt().size();
      }
    } while (depth > 0);
  }

  void noteTypeError(const std::string& detail) {
    if (!typeError_) typeError_ = base::Error::New("cannot unmarshal " + detail);
  }

  void fieldTypeError(const ConfigField& f, const std::string& found) {
    noteTypeError(found + " into ServerConfig." + std::string(f.key) + " of type " +
                  (f.kind == FieldKind::kText ? "string" : "int64"));
  }

  void fill(const ConfigField& f) {
    char c = in_[pos_];
    if (c == 'n') {  // null leaves the field as it is
      pos_ += 4;
      return;
    }
    if (f.kind == FieldKind::kText) {
      if (c == '"') {
        config_.*f.text = DecodeJsonStringBody(stringBody());
        return;
      }
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::string_view lit = numberAt();
      std::int64_t v;
      if (parseInt64(lit, v)) {
        config_.*f.number = v;
      } else {
        fieldTypeError(f, "number " + std::string(lit));
      }
      pos_ += lit.size();
      return;
    }
    fieldTypeError(f, kindAt());
    skipValue();
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  ServerConfig config_;
  base::Error typeError_;  // the first one; decoding goes on to the end regardless
};

}  // namespace

DecodedConfig DecodeServerConfig(std::string_view bytes) {
  if (base::Error e = CheckJsonSyntax(bytes)) return {ServerConfig{}, e};
  return Filler(bytes).Run();
}

}  // namespace liftpass::config
