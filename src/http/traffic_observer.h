// What a listener tells of its traffic, for whoever counts it.
#pragma once

#include "http/server.h"

namespace liftpass::http {

// Told of a listener's traffic (ListenOptions::observer); called on the event loop's
// thread.
class TrafficObserver {
 public:
  virtual ~TrafficObserver() = default;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
  // Every reply written, the ones the server makes by itself (400, 431) included.
  virtual void ReplySent(int status) = 0;
  // A connection closed by one of the listener's time-outs, without a reply.
  virtual void TimedOut(TimeoutPhase phase) = 0;
};

}  // namespace liftpass::http
