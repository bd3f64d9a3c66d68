// A waiter's way out that sticks.
#include "base/way_out.h"

#include <boost/asio/cancellation_type.hpp>
#include <utility>

namespace liftpass::base {

WayOut::~WayOut() {
  // Hooks that outlive the way out are left with nothing to unlink from.
  for (Hook* hook = hooks_; hook != nullptr; hook = hook->next_) hook->out_ = nullptr;
}

void WayOut::Take() {
  if (taken_) return;
  taken_ = true;
  for (Hook* hook = hooks_; hook != nullptr;) {
    Hook* next = hook->next_;
    if (hook->onTake_) hook->onTake_();
    hook = next;
  }
  // Last: the cancel may complete the waiter's operation and end the waiter.
  signal_.emit(boost::asio::cancellation_type::terminal);
}

WayOut::Hook::Hook(WayOut& out, std::function<void()> onTake)
    : out_(&out), onTake_(std::move(onTake)) {
  if (out.taken_) {
    out_ = nullptr;  // never called: the waiter reads Taken() itself
    return;
  }
  next_ = out.hooks_;
  if (next_ != nullptr) next_->prev_ = this;
  out.hooks_ = this;
}

WayOut::Hook::~Hook() {
  if (out_ == nullptr) return;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    out_->hooks_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace liftpass::base
