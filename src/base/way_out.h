// A waiter's way out: once taken it stays taken, and the wait in progress is woken.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <functional>

namespace liftpass::base {

// Tells a wait to end (its client has gone, the process drains, a deadline passed) in
// a way that cannot be lost. Asio's per-operation cancel alone does not stick: an emit
// finds nothing to cancel when the operation has completed and its completion is only
// queued. So the waiter binds each of its waits in turn to Slot() and, after every
// resume, reads Taken(), whatever the wait's outcome says.
//
// Whoever must know of the leave at once, without waiting for the waiter to resume
// (the gate's worker holding the query), registers a Hook.
//
// One event loop; no lock. Keep the object alive through Take(): a taker that may be
// the waiter's last owner holds a share of it (std::shared_ptr) for the call.
class WayOut {
 public:
  WayOut() = default;
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;
  ~WayOut();

  // Takes the way out, for good; later calls do nothing. In this order: Taken() turns
  // true, every registered hook runs, and the operation bound to Slot() now, if any, is
  // cancelled (terminal). Nothing of this object is touched after that cancel, which
  // may end the waiter.
  void Take();
  // Whether Take was called.
  bool Taken() const { return taken_; }

  // Bind the wait in progress to this; one wait at a time.
  boost::asio::cancellation_slot Slot() { return signal_.slot(); }
  // Forgets the wait bound last, once it has ended: call before the object it waited
  // on (a socket, a timer) goes while this way out may still be taken.
  void Unbind() { signal_.slot().clear(); }

  // Calls `onTake` once when the way out is taken, for as long as the hook lives. Made
  // after the way out was taken, it is never called: read Taken() first. `onTake` is
  // bookkeeping only: it must not end the waiter, nor destroy this way out or a hook.
  class Hook {
   public:
    Hook(WayOut& out, std::function<void()> onTake);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    friend class WayOut;
    WayOut* out_;
    std::function<void()> onTake_;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
  };

 private:
  boost::asio::cancellation_signal signal_;
  Hook* hooks_ = nullptr;
  bool taken_ = false;
};

}  // namespace liftpass::base
