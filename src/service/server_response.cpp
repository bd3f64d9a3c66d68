// ServerResponse: the JSON body of every GET /calc reply.
#include "service/server_response.h"

#include "base/json_quote.h"

namespace liftpass::service {

std::string EncodeServerResponse(const ServerResponse& response) {
  std::string out = "{\"success\":";
  out += response.Success ? "true" : "false";
  out += ",\"result\":";
  out += std::to_string(response.Result);
  out += ",\"message\":";
  out += base::JsonQuote(response.Message);
  out += '}';
  return out;
}

}  // namespace liftpass::service
