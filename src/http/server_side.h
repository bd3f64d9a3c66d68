// What only the server does with a request's context, kept out of the handlers' view.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/engine.h"

namespace liftpass::http {

// The server's side of a Context: handlers answer through the context's own methods,
// while the chain it runs, the reply it built and the notice that the reply went out
// are the server's business.
class ServerSide {
 public:
  // The steps Next() runs; nullptr for none.
  static void SetChain(Context& ctx, const std::vector<Handler>* chain) {
    ctx.chain_ = chain;
    ctx.index_ = -1;
  }
  // Who watches the client for OnClientGone; nullptr for nobody.
  static void SetClientWatch(Context& ctx, ClientWatch* watch) { ctx.clientWatch_ = watch; }
  // Called after writing the reply (or failing to); runs what AfterReply deferred.
  static void ReplySent(Context& ctx) {
    if (ctx.afterReply_) ctx.afterReply_(ctx);
  }
  // The reply's content type, "" for none.
  static std::string_view ContentType(const Context& ctx) { return ctx.contentType_; }
  // The reply's other headers, in the order first set.
  static const std::vector<std::pair<std::string, std::string>>& ReplyHeaders(
      const Context& ctx) {
    return ctx.replyHeaders_;
  }
};

}  // namespace liftpass::http
