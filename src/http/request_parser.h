#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include "http/request_head.h"

namespace liftpass::http {

// Parses one request into a RequestHead and drops its body: no handler reads
// bodies, and keeping them would let a client fill our memory. One per request,
// as Beast parsers cannot be reused.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // `head` is cleared and filled as the header arrives.
  explicit RequestParser(RequestHead& head) : head_(head) { head_.Clear(); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override {
    head_.SetRequestLine(method, target, version);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    head_.AddField(name, value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
};

}  // namespace liftpass::http
