// The system resolver's answer for a host name, and an address written with its port.
#include "base/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace liftpass::base {

int LookupHost(const std::string& name, bool numericOnly, std::vector<HostAddress>& out) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once per socket type, which
  // would put duplicates into `out`.
  hints.ai_socktype = SOCK_STREAM;
  if (numericOnly) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  // On failure `out` stays empty from the clear above, and there is no list to free.
  if (rc != 0) return rc;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    HostAddress address;
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      raw = &sin6->sin6_addr;
      address.v6 = true;
      address.scopeId = sin6->sin6_scope_id;
    }
    // An entry of another family leaves `raw` null and is skipped, so a return of 0 does not by
    // itself promise that `out` holds an address.
    if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    address.ip = text;
    out.push_back(std::move(address));
  }
  ::freeaddrinfo(found);
  return 0;
}

std::string JoinHostPort(std::string_view ip, bool v6, unsigned port) {
  std::string out;
  // The brackets keep the address's own colons apart from the one before the port.
  if (v6) out += '[';
  out += ip;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace liftpass::base
