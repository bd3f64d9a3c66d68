// The error value every fallible operation returns: empty on success, else a kind and a text.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace liftpass::base {

// An error value: empty on success, otherwise a text for the caller to log and a kind
// for the caller to decide by. Callers test the kind (IsNotFound(), SqlState(), ...),
// never the text: the text is for people and stays exactly as the layer below wrote it.
class Error {
 public:
  // Empty: success.
  Error() = default;

  // A failure with no kind of its own (a configuration file, a listener, ...).
  static Error New(std::string text) { return make(Kind::kOther, {}, std::move(text)); }
  // What was asked for does not exist (a lookup that found no row).
  static Error NotFound(std::string text) { return make(Kind::kNotFound, {}, std::move(text)); }
  // The caller's values cannot be used as given (a port out of range, a refused account).
  static Error InvalidArgument(std::string text) {
    return make(Kind::kInvalidArgument, {}, std::move(text));
  }
  // The connection or the system failed: nothing reached a peer, or the link broke.
  static Error IO(std::string text) { return make(Kind::kIO, {}, std::move(text)); }
  // A database server reported the failure with a five-character SQLSTATE code.
  static Error Server(std::string sqlstate, std::string text) {
    return make(Kind::kServer, std::move(sqlstate), std::move(text));
  }

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Text() const { return rep_ ? rep_->text : empty(); }

  bool IsNotFound() const { return is(Kind::kNotFound); }
  bool IsInvalidArgument() const { return is(Kind::kInvalidArgument); }
  bool IsIO() const { return is(Kind::kIO); }
  bool IsServer() const { return is(Kind::kServer); }
  // The server's SQLSTATE code; "" unless IsServer().
  const std::string& SqlState() const { return rep_ ? rep_->sqlstate : empty(); }

 private:
  enum class Kind { kOther, kNotFound, kInvalidArgument, kIO, kServer };
  struct Rep {
    Kind kind;
    std::string sqlstate;
    std::string text;
  };

  static Error make(Kind kind, std::string sqlstate, std::string text) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{kind, std::move(sqlstate), std::move(text)});
    return e;
  }
  static const std::string& empty() {
    static const std::string none;
    return none;
  }
  bool is(Kind kind) const { return rep_ && rep_->kind == kind; }

  // Shared, so that copying an error (it travels up through several returns) is cheap.
  std::shared_ptr<const Rep> rep_;
};

// What an operation that gives a value returns: the value when `err` is empty; otherwise
// `err` says why, and `value` is not a result (what is left there, if anything, is said
// where it matters). Operations without a value return a bare Error.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace liftpass::base
