#include "http/engine.h"

#include "http/redirect.h"

namespace liftpass::http {

void Engine::Use(Hook hook) { hooks_.push_back(std::move(hook)); }

void Engine::GET(std::string path, Handler handler) {
  Handle("GET", std::move(path), std::move(handler));
}

void Engine::Handle(std::string method, std::string path, Handler handler) {
  Route route{std::move(method), std::move(path), hooks_};
  route.chain.push_back(std::move(handler));
  routes_.push_back(std::move(route));
}

const Engine::Route* Engine::find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

bool Engine::redirects(const Context& ctx) const {
  if (ctx.Method() != "GET") return false;
  const std::string& path = ctx.Path();
  if (path.size() > 1 && path.back() == '/' &&
      find("GET", std::string_view(path).substr(0, path.size() - 1)) != nullptr) {
    return true;
  }
  return find("GET", path + "/") != nullptr;
}

Engine::Outcome Engine::Begin(Context& ctx) const {
  if (const Route* route = find(ctx.Method(), ctx.Path())) {
    ctx.SetChain(&route->chain);
    return Outcome::kRoute;
  }
  if (redirects(ctx)) {
    TrailingSlashRedirect r =
        MakeTrailingSlashRedirect(ctx.Path(), ctx.RawQuery(), ctx.Header("X-Forwarded-Prefix"));
    ctx.SetHeader("Location", std::move(r.location));
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
    ctx.Text(301, r.body);
    ctx.SetChain(nullptr);
    return Outcome::kRedirect;
  }
  // Not found: the hooks still see the request, so it gets an access line.
  ctx.SetStatus(404);
  ctx.SetChain(&hooks_);
  return Outcome::kNotFound;
}

void Engine::End(Context& ctx, Outcome outcome) const {
  if (outcome == Outcome::kNotFound && !ctx.Written() && ctx.Status() == 404) {
    ctx.SetHeader("Content-Type", "text/plain");
    ctx.Text(404, "404 page not found");
  }
  ctx.WriteHeaderNow();
}

}  // namespace liftpass::http
