// Routing by method and exact path, request hooks, and the context a handler answers through.
#include "http/engine.h"

#include <boost/beast/core/string.hpp>

#include "http/redirect.h"
#include "http/request.h"
#include "http/request_target.h"
#include "http/server_side.h"

namespace liftpass::http {

namespace {

constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
constexpr std::string_view kJsonUtf8 = "application/json; charset=utf-8";

}  // namespace

Context::Context(std::string_view method, std::string path, std::string_view rawQuery,
                 const RequestHead* head, std::string_view clientIp, std::string& replyBody)
    : method_(method),
      path_(std::move(path)),
      rawQuery_(rawQuery),
      head_(head),
      clientIp_(clientIp),
      body_(replyBody) {
  // Drops the previous reply's text but in practice keeps the string's capacity for the next one.
  body_.clear();
}

std::string_view Context::Header(std::string_view name) const {
  // Without a request head each header reads as absent.
  if (head_ == nullptr) return {};
  return head_->Field(name);
}

std::string Context::Query(std::string_view name) const { return QueryValue(rawQuery_, name); }

void Context::write(int status, std::string_view defaultType, std::string_view data) {
  // The first write fixes the status, while later ones still add to the body: Text(200, "a") and
  // then Text(500, "b") leave status 200 and body "ab".
  if (!written_) {
    status_ = status;
    written_ = true;
  }
  // Kept as a view, which is sound because both callers pass a constant with static storage.
  if (contentType_.empty()) contentType_ = defaultType;
  body_.append(data);
}

void Context::Text(int status, std::string_view text) { write(status, kTextPlainUtf8, text); }

void Context::Json(int status, std::string encodedBody) { write(status, kJsonUtf8, encodedBody); }

void Context::SetHeader(std::string_view name, std::string value) {
  if (boost::beast::iequals(name, "Content-Type")) {
    ownedContentType_ = std::make_unique<std::string>(std::move(value));
    // Must follow each replacement of the owned string, as the old view pointed into the string
    // just freed. An empty value leaves the type unset, so a later write fills in its default.
    contentType_ = *ownedContentType_;
    return;
  }
  // A repeated name replaces the value whatever its letter case; the entry keeps its place and its
  // first spelling.
  for (auto& [key, existing] : replyHeaders_) {
    if (boost::beast::iequals(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  replyHeaders_.emplace_back(std::string(name), std::move(value));
}

void Context::SetStatus(int status) {
  if (!written_) status_ = status;
}

namespace {

boost::asio::awaitable<void> nothingLeft() { co_return; }

}  // namespace

// Not a coroutine itself: handing out the next step's awaitable costs no frame.
boost::asio::awaitable<void> Context::Next() {
  // The index starts at -1, so the first call runs step 0. Each hook's own call moves it on by
  // one, and past the last step the call returns an awaitable that finishes at once.
  ++index_;
  if (chain_ == nullptr || index_ >= static_cast<long>(chain_->size())) return nothingLeft();
  return (*chain_)[static_cast<std::size_t>(index_)](*this);
}

void Context::Abort() {
  // The next increment then lands beyond the end, so Next() finds nothing to run; steps already
  // started still finish.
  if (chain_ != nullptr) index_ = static_cast<long>(chain_->size());
}

void Engine::Use(Hook hook) { hooks_.push_back(std::move(hook)); }

void Engine::GET(std::string path, Handler handler) {
  Handle("GET", std::move(path), std::move(handler));
}

void Engine::Handle(std::string method, std::string path, Handler handler) {
  // Copies the hooks as they stand, so a later Use() does not reach this route.
  Route route{std::move(method), std::move(path), hooks_};
  route.chain.push_back(std::move(handler));
  // Growth may move the routes, and Begin() hands contexts pointers to their chains, so
  // registration has to be over before requests are served.
  routes_.push_back(std::move(route));
}

const Engine::Route* Engine::find(std::string_view method, std::string_view path) const {
  // Searches in registration order, so of two routes with the same method and path the first wins.
  for (const Route& route : routes_) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

bool Engine::redirects(const Context& ctx) const {
  if (ctx.Method() != "GET") return false;
  const std::string& path = ctx.Path();
  // With "/a" routed, "/a/" matches here; with "/a/" routed, "/a" matches below. The size check
  // keeps "/" from being cut to an empty path.
  if (path.size() > 1 && path.back() == '/' &&
      find("GET", std::string_view(path).substr(0, path.size() - 1)) != nullptr) {
    return true;
  }
  return find("GET", path + "/") != nullptr;
}

Engine::Outcome Engine::Begin(Context& ctx) const {
  if (const Route* route = find(ctx.Method(), ctx.Path())) {
    ServerSide::SetChain(ctx, &route->chain);
    return Outcome::kRoute;
  }
  if (redirects(ctx)) {
    TrailingSlashRedirect r =
        MakeTrailingSlashRedirect(ctx.Path(), ctx.RawQuery(), ctx.Header("X-Forwarded-Prefix"));
    ctx.SetHeader("Location", std::move(r.location));
    ctx.SetHeader("Content-Type", "text/html; charset=utf-8");
    ctx.Text(301, r.body);
    // With no chain set, a call to Next() would do nothing.
    ServerSide::SetChain(ctx, nullptr);
    return Outcome::kRedirect;
  }
  // Not found: the hooks still see the request, so it gets an access line.
  ctx.SetStatus(404);
  ServerSide::SetChain(ctx, &hooks_);
  return Outcome::kNotFound;
}

void Engine::End(Context& ctx, Outcome outcome) const {
  // Adds the stock body only if the hooks neither wrote a reply nor changed the status; a hook
  // that set 403 without writing keeps its 403 and an empty body.
  if (outcome == Outcome::kNotFound && !ctx.Written() && ctx.Status() == 404) {
    ctx.SetHeader("Content-Type", "text/plain");
    ctx.Text(404, "404 page not found");
  }
  ctx.WriteHeaderNow();
}

}  // namespace liftpass::http
