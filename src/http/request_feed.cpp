#include "http/request_feed.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace liftpass::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// What a parse step that took `used` more bytes means for the header being read.
// The parser measures its limit from the start of each put, not of the request, so
// the limit is narrowed by what earlier puts took: the request line and every header
// field count towards one budget.
HeaderStep afterHeaderPut(RequestParser& parser, boost::system::error_code ec, std::size_t used,
                          std::size_t& consumed) {
  if (ec == bhttp::error::need_more) ec = {};
  if (ec == bhttp::error::header_limit) return HeaderStep::kRefuse431;
  if (ec) return HeaderStep::kRefuse400;
  if (parser.is_header_done()) return HeaderStep::kReady;
  consumed += used;
  if (consumed >= kHeaderLimit) return HeaderStep::kRefuse431;
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit - consumed));
  return HeaderStep::kMore;
}

}  // namespace

void StartRequest(RequestParser& parser) {
  parser.eager(false);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
}

HeaderStep FeedHeader(RequestParser& parser, RequestHead& request, std::string& pending,
                      std::string_view fresh, std::size_t& consumed) {
  boost::system::error_code ec;
  if (pending.empty() && !fresh.empty()) {
    request.Reserve(fresh.size());
    const std::size_t used = parser.put(asio::buffer(fresh.data(), fresh.size()), ec);
    pending.assign(fresh.substr(used));
    return afterHeaderPut(parser, ec, used, consumed);
  }
  pending.append(fresh);
  if (pending.empty()) return HeaderStep::kMore;
  request.Reserve(pending.size());
  const std::size_t used = parser.put(asio::buffer(pending), ec);
  pending.erase(0, used);
  return afterHeaderPut(parser, ec, used, consumed);
}

bool FeedBody(RequestParser& parser, std::string& pending, std::string_view fresh) {
  pending.append(fresh);
  if (pending.empty()) return true;
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(pending), ec);
  pending.erase(0, used);
  return !ec || ec == bhttp::error::need_more;
}

}  // namespace liftpass::http
