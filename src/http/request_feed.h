#pragma once

// Feeding the bytes a connection receives to the request parser: the header under
// one size budget, then any body, which is dropped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_head.h"
#include "http/request_parser.h"

namespace liftpass::http {

// Request line and header fields together may take 1 MiB plus 4096 bytes.
inline constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;

// Readies a fresh parser for one request: whole header, no body limit.
void StartRequest(RequestParser& parser);

// Where the header of a request stands after a feed.
enum class HeaderStep { kMore, kReady, kRefuse400, kRefuse431 };

// Feeds `fresh` bytes, after whatever is `pending`, to the parser; bytes it does not
// use stay pending. Straight from where they landed when nothing is pending (the
// usual case). `consumed` counts the header bytes taken so far, across calls.
HeaderStep FeedHeader(RequestParser& parser, RequestHead& request, std::string& pending,
                      std::string_view fresh, std::size_t& consumed);

// Feeds body bytes the same way; the parser drops them. False on a malformed body.
bool FeedBody(RequestParser& parser, std::string& pending, std::string_view fresh);

}  // namespace liftpass::http
