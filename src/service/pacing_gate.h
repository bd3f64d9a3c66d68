// The pacing gate: floor queries pass it one at a time, each held for a fixed time.
#pragma once

// The whole process releases at most one query per hold.
//
// Two zero-capacity channels carry tokens: a handler sends one into the request
// channel (completing only when the worker takes it), then receives one from the
// response channel (completing when the worker releases it). Waiting senders are
// served first come, first served. A handler waiting here holds no thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>

namespace liftpass::service {

// A rendezvous channel of integer tokens; create it with capacity 0.
using TokenChannel = boost::asio::experimental::channel<void(boost::system::error_code, int)>;

// The worker loop: take a token, hold, release it to the one handler that sent it.
// Never returns.
boost::asio::awaitable<void> RunPacingWorker(TokenChannel& requestChan, TokenChannel& responseChan,
                                             std::chrono::nanoseconds hold);

// A handler's passage: hand over a token, then wait for the release. No time-out.
boost::asio::awaitable<void> PassGate(TokenChannel& requestChan, TokenChannel& responseChan);

}  // namespace liftpass::service
