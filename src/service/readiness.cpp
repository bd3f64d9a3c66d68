// Whether the database answers, asked for by the admin listener: one probe at a time.
#include "service/readiness.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace liftpass::service {

namespace asio = boost::asio;

SharedReadiness::Waiter::Waiter(SharedReadiness& owner, const asio::any_io_executor& executor,
                                std::chrono::nanoseconds limit)
    : owner(owner), wake(executor, limit) {
  owner.waiters_.push_back(this);
}

SharedReadiness::Waiter::~Waiter() { std::erase(owner.waiters_, this); }

asio::awaitable<bool> SharedReadiness::Ask(std::chrono::nanoseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  Waiter me(*this, executor, limit);
  if (!running_) {
    running_ = true;
    ++started_;
    asio::co_spawn(executor, run(shared_from_this()), asio::detached);
  }
  // A probe that ended before its first suspension has answered already.
  if (!me.outcome) co_await me.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return me.outcome.value_or(false);
}

asio::awaitable<void> SharedReadiness::run(std::shared_ptr<SharedReadiness> self) {
  bool ok = false;
  try {
    ok = co_await self->probe_();
  } catch (...) {
    ok = false;
  }
  self->running_ = false;
  // Success may reach a request whose deadline fell in the same turn: it takes it.
  for (Waiter* waiter : self->waiters_) {
    waiter->outcome = ok;
    waiter->wake.cancel();
  }
  self->waiters_.clear();
}

}  // namespace liftpass::service
