// Whether the database answers, asked for by the admin listener: one probe at a time.
#include "service/readiness.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace liftpass::service {

namespace asio = boost::asio;

SharedReadiness::Waiter::Waiter(std::shared_ptr<Probe> joined,
                                const asio::any_io_executor& executor,
                                std::chrono::nanoseconds limit)
    : probe(std::move(joined)), wake(executor, limit) {
  probe->waiters.push_back(this);
}

SharedReadiness::Waiter::~Waiter() {
  std::erase(probe->waiters, this);
  woken.Unbind();
}

asio::awaitable<bool> SharedReadiness::Ask(std::chrono::nanoseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  const auto now = Clock::now();
  // A probe past its own deadline no longer answers for newcomers: a fresh one does,
  // unless too many are stuck already.
  const bool stale = current_ && now - current_->startedAt >= probeDeadline_;
  const bool fresh = !current_ || (stale && running_ < kMaxProbes);
  if (fresh) {
    current_ = std::make_shared<Probe>();
    current_->startedAt = now;
  }
  // Joined before the probe starts: it may end before its first suspension.
  Waiter me(current_, executor, limit);
  if (fresh) {
    ++running_;
    ++started_;
    asio::co_spawn(executor, run(shared_from_this(), current_), asio::detached);
  }
  // A probe that ended before its first suspension has answered already; one that ends
  // as the deadline falls sets the outcome before this resumes, and it is taken.
  if (!me.outcome) {
    co_await me.wake.async_wait(
        asio::bind_cancellation_slot(me.woken.Slot(), asio::as_tuple(asio::use_awaitable)));
  }
  co_return me.outcome.value_or(false);
}

asio::awaitable<void> SharedReadiness::run(std::shared_ptr<SharedReadiness> self,
                                           std::shared_ptr<Probe> probe) {
  bool ok = false;
  try {
    ok = co_await self->probe_();
  } catch (...) {
    ok = false;
  }
  --self->running_;
  if (self->current_ == probe) self->current_.reset();
  // Taking a way out only queues its waiter's resumption: the list stays as it is.
  for (Waiter* waiter : probe->waiters) {
    waiter->outcome = ok;
    waiter->woken.Take();
  }
  probe->waiters.clear();
}

}  // namespace liftpass::service
