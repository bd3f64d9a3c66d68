#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace liftpass::http {

// Routes and request hooks, built once before serving and only read afterwards.
class Engine {
 public:
  // Adds a hook; hooks run in the order added, around the handler. Routes take the
  // hooks added before them.
  void Use(Hook hook);
  // Registers `handler` for GET requests whose decoded path is exactly `path`.
  void GET(std::string path, Handler handler);
  // Registers `handler` for `method` (compared exactly) and the exact decoded `path`.
  void Handle(std::string method, std::string path, Handler handler);

  // Answers one request into `ctx`, in two halves so that a server runs the chain
  // from its own coroutine without one more frame per request:
  //   const Engine::Outcome o = engine.Begin(ctx);
  //   if (o != Engine::Outcome::kRedirect) co_await ctx.Next();
  //   engine.End(ctx, o);
  // A matching route runs hooks and handler; a GET for a routed path plus or minus
  // one trailing slash gets a 301 redirect without the hooks; anything else gets 404
  // through the hooks and "404 page not found".
  enum class Outcome { kRoute, kRedirect, kNotFound };
  Outcome Begin(Context& ctx) const;
  void End(Context& ctx, Outcome outcome) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<Handler> chain;  // hooks, then the handler
  };

  const Route* find(std::string_view method, std::string_view path) const;
  bool redirects(const Context& ctx) const;

  std::vector<Hook> hooks_;
  std::vector<Route> routes_;
};

}  // namespace liftpass::http
