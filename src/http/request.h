// Reading requests from the bytes a connection receives: the header, then the dropped body.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace liftpass::http {

// Request line and header fields together may take 1 MiB plus 4096 bytes.
inline constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// A request body is read and dropped up to this many bytes on the wire (chunk framing
// included); a larger one costs the connection.
inline constexpr std::uint64_t kDiscardLimit = 256 * 1024;

// The request line and header fields of one request, kept in one buffer that a
// connection reuses from request to request.
class RequestHead {
 public:
  // Forgets the previous request, keeping the memory.
  void Clear();
  // Makes room for a header block of about `bytes` bytes at once.
  void Reserve(std::size_t bytes);
  void SetRequestLine(std::string_view method, std::string_view target, int version);
  void AddField(std::string_view name, std::string_view value);
  // Forgets the request and gives back a buffer grown past `keep` bytes.
  void ReleaseSpare(std::size_t keep);

  std::string_view Method() const { return view(method_); }
  std::string_view Target() const { return view(target_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }
  // The value of the first field of that name (case-insensitive), "" when absent.
  std::string_view Field(std::string_view name) const;

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  Span append(std::string_view text);
  std::string_view view(Span span) const { return {bytes_.data() + span.offset, span.length}; }

  std::string bytes_;
  Span method_;
  Span target_;
  int version_ = 11;
  std::vector<std::pair<Span, Span>> fields_;
};

// Reads one request after another from the bytes of one connection, however they
// are split. Beast's parser reads the header; the body is counted off and dropped
// here, without buffering it, since no handler reads bodies.
//
//   reader.Start(head);
//   Step step = reader.Feed({});            // bytes left over from the last request
//   while (step == kMore) step = reader.Feed(<bytes read>);
//   if (step == kHeader) { <the body follows>; step = reader.Feed({}); ... }
class RequestReader {
 public:
  enum class Step {
    kMore,            // needs more bytes
    kHeader,          // the header is complete and a body follows: feed on to drop it
    kComplete,        // the whole request is read
    kBadRequest,      // malformed header or body framing, or a Host field amiss
    kHeaderTooLarge,  // the header block passes kHeaderLimit
    kBodyTooLarge,    // the body passes kDiscardLimit: it is not read further
    kBodyUnframed,    // HTTP/1.0 with Transfer-Encoding: the body is not read at all
  };

  // Begins the next request, whose header fills `head` (cleared here). Bytes received
  // after the previous request are kept for it.
  void Start(RequestHead& head);
  // Takes `fresh` bytes after those kept from earlier calls and reads as far as they
  // go. Bytes past the end of the request are kept for the next one. Returns kHeader
  // once, when the header is complete and a body follows; any other result but kMore
  // ends the request.
  Step Feed(std::string_view fresh);
  // After the header: whether HTTP/1.0 or 1.1 lets the connection stay open.
  bool KeepAlive() const { return parser_->keep_alive(); }
  // Whether any byte of the current request has come (kept from earlier calls
  // included): until then the connection is idle between requests.
  bool Begun() const { return inBody_ || !pending_.empty() || parser_->got_some(); }
  // Whether the header is complete and the body is being dropped.
  bool InBody() const { return inBody_; }
  // Once a request has ended: whether bytes of a next one came with it and are kept.
  bool HoldsNext() const { return !pending_.empty(); }
  // Gives back memory a big request left behind, so waiting connections stay small.
  void ReleaseSpare();

 private:
  // Parses the request line and fields into a RequestHead and leaves the body to the
  // reader. One per request, as Beast parsers cannot be reused.
  class Parser : public boost::beast::http::basic_parser<true> {
   public:
    explicit Parser(RequestHead& head) : head_(head) { head_.Clear(); }
    // Whether the header has a Transfer-Encoding field, whatever its value.
    bool HasTransferEncoding() const { return transferEncoding_; }
    // How many Host fields the header has.
    int HostFields() const { return hostFields_; }

   private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;
    void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                         int version, error_code&) override {
      head_.SetRequestLine(method, target, version);
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field field, string_view name, string_view value,
                       error_code&) override {
      if (field == boost::beast::http::field::transfer_encoding) transferEncoding_ = true;
      if (field == boost::beast::http::field::host) ++hostFields_;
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
    bool transferEncoding_ = false;
    int hostFields_ = 0;
  };

  // Where the body reader stands; kLength counts off a Content-Length body, the
  // others walk the chunked coding.
  enum class Body : std::uint8_t {
    kLength,
    kChunkSize,
    kChunkExtension,
    kChunkSizeEnd,
    kChunkData,
    kChunkDataEnd,
    kChunkDataEndLf,
    kTrailer,
    kTrailerField,
    kTrailerFieldEnd,
    kLastLf,
  };

  Step feedHeader(std::string_view fresh);
  Step afterHeader();
  // Drops body bytes from the front of `bytes`; returns how many it used and sets
  // `step` once the body ends or fails.
  std::size_t dropBody(std::string_view bytes, Step& step);
  Step feedBody(std::string_view fresh);

  std::optional<Parser> parser_;
  RequestHead* head_ = nullptr;
  std::string pending_;          // received, not yet used
  std::size_t headerBytes_ = 0;  // header bytes taken so far
  bool inBody_ = false;
  Body body_ = Body::kLength;
  std::uint64_t left_ = 0;       // of the Content-Length body or the current chunk
  std::uint64_t bodyBytes_ = 0;  // body bytes taken so far, framing included
  bool sizeDigits_ = false;      // the chunk size has at least one digit
};

}  // namespace liftpass::http
