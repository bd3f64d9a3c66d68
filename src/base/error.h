#pragma once

#include <memory>
#include <string>
#include <utility>

namespace liftpass {

// An error value: empty on success, otherwise a text for the caller to log.
// Copies share identity, so a well-known error (say "record not found") can be
// recognised with Is() no matter what its text says.
class Error {
 public:
  Error() = default;
  static Error New(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  explicit operator bool() const { return text_ != nullptr; }
  const std::string& Text() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // True when both are the same error value (or copies of it), not merely equal texts.
  bool Is(const Error& other) const { return text_ && text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace liftpass
