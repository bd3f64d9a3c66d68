// Fuzz target: the HTTP request reader under random read splits, and the readers of what it yields.
//
// Input: one byte that chooses how the rest is split into reads (0: one byte per
// read; n: reads of 1 to n bytes, sizes drawn from a generator seeded by the input),
// then the bytes a client sends: any number of pipelined requests, bodies included.
// Checks, each ending the run with abort() when it fails:
// - reading the bytes in those reads yields what reading them in one piece yields
//   (the same requests, heads and outcomes; see below for the one allowed difference);
// - for every request read whole: the router answers without failing; a redirect's
//   Location is one header value that cannot name another host, and its body links
//   it; the access line is one line of printable text.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "http/access_log.h"
#include "http/engine.h"
#include "http/redirect.h"
#include "http/request.h"
#include "http/request_target.h"
#include "http/server_side.h"

namespace {

using liftpass::http::Context;
using liftpass::http::Engine;
using liftpass::http::RequestHead;
using liftpass::http::RequestReader;
using Step = RequestReader::Step;

[[noreturn]] void failed(const char* check) {
  std::fprintf(stderr, "http request check failed: %s\n", check);
  std::abort();
}

// The routes the service registers; their handlers never run here.
const Engine& engine() {
  static const Engine* routes = [] {
    auto* e = new Engine;
    const auto never = [](Context&) -> boost::asio::awaitable<void> { co_return; };
    e->GET("/calc", never);
    e->GET("/", never);
    return e;
  }();
  return *routes;
}

// Sizes of successive reads.
class Reads {
 public:
  Reads(std::uint8_t mode, std::size_t seed) : mode_(mode), state_(seed * 2654435761u + mode + 1) {}
  std::size_t Next(std::size_t left) {
    if (mode_ == 0) return 1;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const std::size_t n = 1 + state_ % mode_;
    return n < left ? n : left;
  }

 private:
  std::size_t mode_;
  std::uint64_t state_;
};

const char* stepName(Step step) {
  switch (step) {
    case Step::kMore:
      return "more";
    case Step::kHeader:
      return "header";
    case Step::kComplete:
      return "complete";
    case Step::kBadRequest:
      return "bad request";
    case Step::kHeaderTooLarge:
      return "header too large";
    case Step::kBodyTooLarge:
      return "body too large";
    case Step::kBodyUnframed:
      return "body unframed";
  }
  return "?";
}

bool visibleAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

// The access line is one line of printable UTF-8 (no colours, no errors recorded).
void checkAccessLine(const RequestHead& head, std::string_view path, std::string_view rawQuery) {
  liftpass::http::AccessRecord record;
  record.status = 404;
  record.clientIp = "127.0.0.1";
  record.method = head.Method();
  record.path = path;
  record.rawQuery = rawQuery;
  std::string line;
  liftpass::http::AppendAccessLine(line, record, false);
  if (line.empty() || line.back() != '\n') failed("the access line ends in a line break");
  const std::string_view text(line.data(), line.size() - 1);
  for (std::size_t pos = 0; pos < text.size();) {
    const liftpass::base::DecodedRune r = liftpass::base::DecodeRune(text, pos);
    if (!r.valid || r.rune < 0x20 || r.rune == 0x7F || (r.rune >= 0x80 && r.rune < 0xA0) ||
        r.rune == 0x2028 || r.rune == 0x2029) {
      failed("the access line is printable UTF-8 on one line");
    }
    pos += r.size;
  }
}

// Routes the request as the server would and checks a redirect's reply.
void checkRouting(const RequestHead& head) {
  liftpass::http::RequestTarget target;
  if (!liftpass::http::ParseRequestTarget(head.Target(), target)) return;  // answered 400
  checkAccessLine(head, target.path, target.rawQuery);
  (void)liftpass::http::QueryValue(target.rawQuery, "request_id");
  std::string body;
  Context ctx(head.Method(), target.path, target.rawQuery, &head, "127.0.0.1", body);
  if (engine().Begin(ctx) != Engine::Outcome::kRedirect) return;
  if (ctx.Status() != 301) failed("a redirect is a 301");
  std::string location;
  for (const auto& [name, value] : liftpass::http::ServerSide::ReplyHeaders(ctx)) {
    if (name == "Location") location = value;
  }
  if (location.empty() || !visibleAscii(location)) failed("the Location is visible ASCII");
  if (location.rfind("//", 0) == 0 || location.rfind("/\\", 0) == 0) {
    failed("the Location names no other host");
  }
  if (body !=
      "<a href=\"" + liftpass::http::HtmlEscape(location) + "\">Moved Permanently</a>.\n\n") {
    failed("the redirect's body links the Location");
  }
}

// Reads `stream` as a client's bytes, `reads` deciding how they arrive, as the
// connection loop does; returns what was read, request by request.
std::string readAll(std::string_view stream, Reads* reads, bool check) {
  RequestReader reader;
  RequestHead head;
  std::string transcript;
  std::size_t pos = 0;
  for (;;) {
    reader.Start(head);
    Step step = reader.Feed({});
    while (step == Step::kMore || step == Step::kHeader) {
      if (step == Step::kHeader) {
        transcript += "header|";
        step = reader.Feed({});
        continue;
      }
      if (pos == stream.size()) return transcript + "more";
      const std::size_t n =
          reads == nullptr ? stream.size() - pos : reads->Next(stream.size() - pos);
      step = reader.Feed(stream.substr(pos, n));
      pos += n;
    }
    transcript += stepName(step);
    const bool answered =
        step == Step::kComplete || step == Step::kBodyTooLarge || step == Step::kBodyUnframed;
    if (!answered) return transcript;
    transcript += "|" + std::string(head.Method()) + " " + std::string(head.Target()) + " " +
                  std::to_string(head.Version()) + " host " + std::string(head.Field("Host")) +
                  (reader.KeepAlive() ? " keep\n" : " close\n");
    if (check) checkRouting(head);
    if (step != Step::kComplete) return transcript;  // the connection ends after the reply
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  Reads reads(data[0], size);
  const std::string split = readAll(stream, &reads, true);
  const std::string whole = readAll(stream, nullptr, false);
  // Once it has asked for more, Beast's parser looks at a header again only when the
  // blank line that ends it has come; bytes read in one piece are looked at at once.
  // So a malformed header that has not ended yet may be "more" in reads where it is
  // "bad request" in one piece; every other outcome is the same.
  const std::size_t cut = whole.rfind("bad request");
  const bool judgedLater = cut != std::string::npos && cut + 11 == whole.size() &&
                           split == whole.substr(0, cut) + "more";
  if (split != whole && !judgedLater) {
    std::fprintf(stderr, "in reads: %s\nin one piece: %s\n", split.c_str(), whole.c_str());
    failed("any split of the bytes reads alike");
  }
  return 0;
}
