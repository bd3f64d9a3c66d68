// ServerResponse: the JSON body of every GET /calc reply.
#pragma once

#include <cstdint>
#include <string>

namespace liftpass::service {

// The JSON body of every GET /calc reply.
struct ServerResponse {
  bool Success = false;
  std::int64_t Result = 0;
  std::string Message;
};

// Compact JSON, keys in the order success, result, message.
std::string EncodeServerResponse(const ServerResponse& response);

}  // namespace liftpass::service
