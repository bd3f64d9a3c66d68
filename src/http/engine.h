// Routing by method and exact path, request hooks, and the context a handler answers through.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace liftpass::http {

class Context;
class RequestHead;

// Watches a request's client while the handler runs; the server gives one to each
// context it serves on a connection.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // See Context::OnClientGone.
  virtual void Start(std::function<void()> gone) = 0;
};

// A route handler or a request hook. Hooks hand on to the rest of the chain with
// co_await ctx.Next() and regain control when it has finished.
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;
using Hook = Handler;

// One request as handlers see it, and the reply they build. The server sends the
// reply after the chain has finished; "written" means a handler has committed the
// status and headers (Text, Json or WriteHeaderNow), after which the status stays.
class Context {
 public:
  // The views must outlive the context; `replyBody` is the connection's reusable
  // body buffer and is cleared here.
  Context(std::string_view method, std::string path, std::string_view rawQuery,
          const RequestHead* head, std::string_view clientIp, std::string& replyBody);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The request method as received, e.g. "GET".
  std::string_view Method() const { return method_; }
  // The percent-decoded request path.
  const std::string& Path() const { return path_; }
  // The query string as received (still percent-encoded), "" when there is none.
  std::string_view RawQuery() const { return rawQuery_; }
  // The first request header of that name (case-insensitive), "" when absent.
  std::string_view Header(std::string_view name) const;
  // The peer's IP address as text, "" when the peer has none.
  std::string_view ClientIP() const { return clientIp_; }
  // The value of the first valid query piece called `name` (see QueryValue), "" when
  // absent.
  std::string Query(std::string_view name) const;

  // Replies with `text`, content type "text/plain; charset=utf-8" unless one is set.
  void Text(int status, std::string_view text);
  // Replies with an encoded JSON document, content type "application/json;
  // charset=utf-8" unless one is set.
  void Json(int status, std::string encodedBody);
  // Sets a reply header; "Content-Type" replaces the content type.
  void SetHeader(std::string_view name, std::string value);
  // The status to send (200 until changed). Ignored once written.
  int Status() const { return status_; }
  void SetStatus(int status);
  // Commits the status and headers as they are now.
  void WriteHeaderNow() { written_ = true; }
  bool Written() const { return written_; }

  // Notes a failure while replying, for the access log.
  void RecordError(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& Errors() const { return errors_; }
  // Runs `done` once the server has written the reply (or failed to, in which case
  // the failure is recorded first). The access log uses it so that a reply that
  // could not be sent is reported under the request's line. One per request.
  void AfterReply(std::function<void(const Context&)> done) { afterReply_ = std::move(done); }

  // Calls `gone` once, later and from the event loop, if the client closes or resets
  // its connection before the handler has finished. Bytes of a next request that come
  // first are left for it, and then the client is no longer watched: a client that
  // sends its next request and half-closes still gets both replies. Never called where
  // nobody serves the context on a connection. One watch per request; a second call
  // replaces the first's `gone`.
  void OnClientGone(std::function<void()> gone) {
    if (clientWatch_ != nullptr) clientWatch_->Start(std::move(gone));
  }

  // Runs the next step of the chain, which hands on to the one after it in turn; a
  // hook that does not call Next() ends the chain there. Nothing runs once aborted.
  boost::asio::awaitable<void> Next();
  // Skips every step not yet started.
  void Abort();

 private:
  // What only the server does with a context: hand it its chain, read the reply's
  // content type and headers, and tell it the reply went out (http/server_side.h).
  friend class ServerSide;

  void write(int status, std::string_view defaultType, std::string_view data);

  std::string_view method_;
  std::string path_;
  std::string_view rawQuery_;
  const RequestHead* head_;
  std::string_view clientIp_;
  std::string& body_;

  int status_ = 200;
  bool written_ = false;
  // Points at a fixed text or at ownedContentType_, so the usual types cost nothing; the
  // rare one set by SetHeader is held apart, so that a context waiting in its handler
  // keeps a pointer, not a string, for it.
  std::string_view contentType_;
  std::unique_ptr<std::string> ownedContentType_;
  std::vector<std::pair<std::string, std::string>> replyHeaders_;
  std::vector<std::string> errors_;
  std::function<void(const Context&)> afterReply_;

  const std::vector<Handler>* chain_ = nullptr;
  long index_ = -1;
  ClientWatch* clientWatch_ = nullptr;
};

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
