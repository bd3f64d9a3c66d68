// Reading requests from the bytes a connection receives: the header, then the dropped body.
#include "http/request.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/text_escape.h"

namespace liftpass::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Step = RequestReader::Step;

namespace {

// A buffer grown past this by a big request is given back after the request.
constexpr std::size_t kKeptRequestCapacity = 16 * 1024;

// Bytes that may not stand in chunk extensions and trailer fields.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

}  // namespace

void RequestHead::Clear() {
  bytes_.clear();
  fields_.clear();
  method_ = target_ = Span{};
  version_ = 11;
}

void RequestHead::Reserve(std::size_t bytes) {
  if (bytes > bytes_.capacity()) bytes_.reserve(bytes);
  if (fields_.capacity() < 4) fields_.reserve(4);
}

RequestHead::Span RequestHead::append(std::string_view text) {
  Span span{static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(text.size())};
  bytes_.append(text);
  return span;
}

void RequestHead::SetRequestLine(std::string_view method, std::string_view target, int version) {
  method_ = append(method);
  target_ = append(target);
  version_ = version;
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  const Span n = append(name);
  const Span v = append(value);
  fields_.emplace_back(n, v);
}

void RequestHead::ReleaseSpare(std::size_t keep) {
  if (bytes_.capacity() <= keep) return;
  Clear();
  std::string().swap(bytes_);
}

std::string_view RequestHead::Field(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (boost::beast::iequals(view(n), name)) return view(v);
  }
  return {};
}

void RequestReader::Start(RequestHead& head) {
  head_ = &head;
  parser_.emplace(head);
  // Not eager: the parser stops once the header is complete, and the body is ours.
  parser_->eager(false);
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  headerBytes_ = 0;
  inBody_ = false;
  left_ = 0;
  bodyBytes_ = 0;
  sizeDigits_ = false;
}

Step RequestReader::Feed(std::string_view fresh) {
  return inBody_ ? feedBody(fresh) : feedHeader(fresh);
}

// The parser takes only whole lines, so the bytes it leaves are presented again,
// together with new ones, on the next call. Straight from where they landed when
// nothing is pending (the usual case): a request that arrives in one read is
// parsed without a copy.
Step RequestReader::feedHeader(std::string_view fresh) {
  boost::system::error_code ec;
  std::size_t used = 0;
  if (pending_.empty() && !fresh.empty()) {
    head_->Reserve(fresh.size());
    used = parser_->put(asio::buffer(fresh.data(), fresh.size()), ec);
    pending_.assign(fresh.substr(used));
  } else {
    pending_.append(fresh);
    if (pending_.empty()) return Step::kMore;
    head_->Reserve(pending_.size());
    used = parser_->put(asio::buffer(pending_), ec);
    pending_.erase(0, used);
  }
  if (ec == bhttp::error::need_more) ec = {};
  if (ec == bhttp::error::header_limit) return Step::kHeaderTooLarge;
  if (ec) return Step::kBadRequest;
  if (parser_->is_header_done()) return afterHeader();
  // The parser measures its limit from the start of each put, not of the request, so
  // the limit is narrowed by what earlier puts took: the request line and every
  // header field count towards one budget.
  headerBytes_ += used;
  if (headerBytes_ >= kHeaderLimit) return Step::kHeaderTooLarge;
  parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit - headerBytes_));
  return Step::kMore;
}

Step RequestReader::afterHeader() {
  // RFC 9112 3.2: an HTTP/1.1 request names its host exactly once; an HTTP/1.0 one may
  // leave it out, but never name two.
  const int hosts = parser_->HostFields();
  if (hosts > 1 || (hosts == 0 && head_->Version() >= 11)) return Step::kBadRequest;
  if (parser_->HasTransferEncoding()) {
    // Beast takes the body as chunked only when chunked is the final coding, and as
    // absent otherwise, so that its bytes would be read as the next request. RFC 9112
    // 6.3: such a body's length cannot be known; the request is refused.
    if (!parser_->chunked()) return Step::kBadRequest;
    // RFC 9112 6.1: in HTTP/1.0 a Transfer-Encoding makes the framing faulty; the
    // request is answered and the connection ends, its body unread.
    if (head_->Version() < 11) return Step::kBodyUnframed;
  }
  if (parser_->is_done()) return Step::kComplete;  // no body
  if (parser_->chunked()) {
    body_ = Body::kChunkSize;
  } else {
    // A request body without chunks always has a length.
    const std::uint64_t length = parser_->content_length().value_or(0);
    if (length == 0) return Step::kComplete;
    if (length > kDiscardLimit) return Step::kBodyTooLarge;
    body_ = Body::kLength;
    left_ = length;
  }
  inBody_ = true;
  return Step::kHeader;
}

// Nothing of the body is kept, so any split of the bytes reads alike, one byte at a
// time included.
Step RequestReader::feedBody(std::string_view fresh) {
  Step step = Step::kMore;
  if (!pending_.empty()) {
    const std::size_t used = dropBody(pending_, step);
    pending_.erase(0, used);
    if (step != Step::kMore) {
      pending_.append(fresh);
      return step;
    }
  }
  const std::size_t used = dropBody(fresh, step);
  pending_.assign(fresh.substr(used));
  return step;
}

std::size_t RequestReader::dropBody(std::string_view bytes, Step& step) {
  std::size_t i = 0;
  const auto stop = [&](Step why) {
    step = why;
    return i;
  };
  while (i < bytes.size()) {
    if (body_ == Body::kLength || body_ == Body::kChunkData) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
      i += n;
      left_ -= n;
      bodyBytes_ += n;
      if (bodyBytes_ > kDiscardLimit) return stop(Step::kBodyTooLarge);
      if (left_ > 0) break;
      if (body_ == Body::kLength) return stop(Step::kComplete);
      body_ = Body::kChunkDataEnd;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i++]);
    if (++bodyBytes_ > kDiscardLimit) return stop(Step::kBodyTooLarge);
    switch (body_) {
      case Body::kChunkSize:
        if (const int digit = base::HexDigitValue(static_cast<char>(c)); digit >= 0) {
          left_ = left_ * 16 + static_cast<unsigned>(digit);
          sizeDigits_ = true;
          if (left_ > kDiscardLimit) return stop(Step::kBodyTooLarge);
        } else if (!sizeDigits_) {
          return stop(Step::kBadRequest);
        } else if (c == '\r') {
          body_ = Body::kChunkSizeEnd;
        } else if (c == ';' || c == ' ' || c == '\t') {
          body_ = Body::kChunkExtension;
        } else {
          return stop(Step::kBadRequest);
        }
        break;
      case Body::kChunkExtension:
        if (c == '\r') {
          body_ = Body::kChunkSizeEnd;
        } else if (isControl(c)) {
          return stop(Step::kBadRequest);
        }
        break;
      case Body::kChunkSizeEnd:
        if (c != '\n') return stop(Step::kBadRequest);
        body_ = left_ == 0 ? Body::kTrailer : Body::kChunkData;
        break;
      case Body::kChunkDataEnd:
        if (c != '\r') return stop(Step::kBadRequest);
        body_ = Body::kChunkDataEndLf;
        break;
      case Body::kChunkDataEndLf:
        if (c != '\n') return stop(Step::kBadRequest);
        body_ = Body::kChunkSize;
        sizeDigits_ = false;
        break;
      case Body::kTrailer:
        if (c == '\r') {
          body_ = Body::kLastLf;
        } else if (isControl(c)) {
          return stop(Step::kBadRequest);
        } else {
          body_ = Body::kTrailerField;
        }
        break;
      case Body::kTrailerField:
        if (c == '\r') {
          body_ = Body::kTrailerFieldEnd;
        } else if (isControl(c)) {
          return stop(Step::kBadRequest);
        }
        break;
      case Body::kTrailerFieldEnd:
        if (c != '\n') return stop(Step::kBadRequest);
        body_ = Body::kTrailer;
        break;
      case Body::kLastLf:
        return stop(c == '\n' ? Step::kComplete : Step::kBadRequest);
      case Body::kLength:
      case Body::kChunkData:
        break;  // taken above
    }
  }
  return i;
}

void RequestReader::ReleaseSpare() {
  if (pending_.empty() && pending_.capacity() > 15) std::string().swap(pending_);
  if (pending_.capacity() > kKeptRequestCapacity) pending_.shrink_to_fit();
  if (head_ != nullptr) head_->ReleaseSpare(kKeptRequestCapacity);
}

}  // namespace liftpass::http
