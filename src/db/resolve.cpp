// Turning the host setting into the addresses to try, without blocking the event loop.
#include "db/resolve.h"

#include <netdb.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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
};

Lookup lookupNow(const std::string& name, bool numericOnly) {
  Lookup out;
  out.rc = base::LookupHost(name, numericOnly, out.addresses);
  return out;
}

// Resolves `name` on a thread of its own and resumes the caller on its executor. A
// thread per name, not a shared one: a resolver that hangs on one name must not hold up
// the others, and names are resolved only when a connection is opened. Without a thread
// to be had, the name fails as the resolver fails when it cannot answer now.
asio::awaitable<Lookup> lookup(std::string name) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Lookup)>(
      [](auto resume, std::string name) {
        auto ex = asio::get_associated_executor(resume);
        struct Job {
          decltype(resume) handler;
          decltype(asio::make_work_guard(ex)) work;
          std::string name;
        };
        auto job = std::make_shared<Job>(
            Job{std::move(resume), asio::make_work_guard(ex), std::move(name)});
        const auto answer = [job](Lookup result) {
          asio::post(job->work.get_executor(), [job, result = std::move(result)]() mutable {
            std::move(job->handler)(std::move(result));
          });
        };
        try {
          std::thread([job, answer] { answer(lookupNow(job->name, false)); }).detach();
        } catch (const std::system_error&) {
          Lookup failed;
          failed.rc = EAI_AGAIN;
          answer(std::move(failed));
        }
      },
      asio::use_awaitable, std::move(name));
}

base::Error resolvingError(const Settings& settings, std::string detail) {
  return ConnectFailureError(settings, {"hostname resolving error", std::move(detail), ""});
}

}  // namespace

asio::awaitable<base::Error> ResolveTargets(const Settings& settings, std::vector<Target>& out) {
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
      if (found.rc == EAI_NONAME) found = co_await lookup(name);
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
