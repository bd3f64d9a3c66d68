// Turning the host setting into the addresses to try, without blocking the event loop.
#include "db/resolve.h"

#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/host_lookup.h"
#include "db/error_text.h"

namespace liftpass::db {

namespace asio = boost::asio;

namespace {

// What the system resolver said about one name.
struct Lookup {
  int rc = 0;                                // getaddrinfo's result
  std::vector<base::HostAddress> addresses;  // in the resolver's order
  bool timedOut = false;                     // the try's time ran out first
};

Lookup lookupNow(const std::string& name, bool numericOnly) {
  Lookup out;
  out.rc = base::LookupHost(name, numericOnly, out.addresses);
  return out;
}

// Resolves `name` on a thread of its own and resumes the caller on its executor, with the
// resolver's answer, or with EAI_AGAIN once `by` has passed first (the thread then finishes
// on its own and its answer is dropped). A thread per name, not a shared one: a resolver
// that hangs on one name must not hold up the others, and names are resolved only when a
// connection is opened. Without a thread to be had, the name fails as the resolver fails
// when it cannot answer now.
asio::awaitable<Lookup> lookup(std::string name, Deadline by) {
  const auto ex = co_await asio::this_coro::executor;
  // Shared with the thread, which may finish after the caller has gone.
  struct Job {
    explicit Job(const asio::any_io_executor& ex) : wake(ex) {}
    asio::steady_timer wake;
    bool answered = false;
    Lookup result;
  };
  auto job = std::make_shared<Job>(ex);
  job->wake.expires_at(by);
  try {
    std::thread([job, ex, name = std::move(name), work = asio::make_work_guard(ex)]() mutable {
      Lookup result = lookupNow(name, false);
      // The job goes with the answer, so that its timer ends on the loop's thread.
      asio::post(ex, [job = std::move(job), result = std::move(result)]() mutable {
        job->result = std::move(result);
        job->answered = true;
        job->wake.cancel();
      });
    }).detach();
  } catch (const std::system_error&) {
    Lookup failed;
    failed.rc = EAI_AGAIN;
    co_return failed;
  }
  // The answer and the deadline may both be queued by the time this resumes: the flag,
  // set only on the loop, says which came.
  co_await job->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (job->answered) co_return std::move(job->result);
  Lookup late;
  late.rc = EAI_AGAIN;
  late.timedOut = true;
  co_return late;
}

base::Error resolvingError(const Settings& settings, std::string detail) {
  return ConnectFailureError(settings, {"hostname resolving error", std::move(detail), ""});
}

}  // namespace

asio::awaitable<base::Error> ResolveTargets(const Settings& settings, std::vector<Target>& out,
                                            Deadline by) {
  out.clear();
  const std::string port = std::to_string(settings.port);
  if (!settings.host.empty() && settings.host.front() == '/') {
    out.push_back({settings.host, "", "unix", settings.host + "/.s.PGSQL." + port});
    co_return base::Error{};
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = settings.host.find(',', start);
    const std::string name =
        settings.host.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    Lookup found;
    found.rc = EAI_NONAME;
    if (!name.empty()) {
      // An address written out needs no resolver and no thread.
      found = lookupNow(name, true);
      if (found.rc == EAI_NONAME) found = co_await lookup(name, by);
    }
    if (found.timedOut) {
      co_return resolvingError(
          settings,
          "lookup " + name + ": " + TimeoutText("the name's lookup", settings.timeoutSeconds));
    }
    if (found.rc != 0) {
      co_return resolvingError(settings, "lookup " + name + ": " + ::gai_strerror(found.rc));
    }
    for (const base::HostAddress& a : found.addresses) {
      out.push_back({name, a.ip, "tcp",
                     base::JoinHostPort(a.ip, a.v6, static_cast<unsigned>(settings.port))});
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.empty()) co_return resolvingError(settings, "ip addr wasn't found");
  co_return base::Error{};
}

}  // namespace liftpass::db
