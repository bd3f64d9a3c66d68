// The system resolver's answer for a host name, and an address written with its port: what the HTTP
// listener and the database connections both need.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace liftpass::base {

// One address a name resolved to.
struct HostAddress {
  std::string ip;  // numeric text, IPv6 without brackets or zone
  bool v6 = false;
  std::uint32_t scopeId = 0;  // the IPv6 zone, 0 for none
};

// Resolves `name` with getaddrinfo (TCP, any family) into `out`, in the resolver's
// order; with `numericOnly` it only reads an address written out and never waits (a
// name then fails with EAI_NONAME). Returns getaddrinfo's code, 0 on success. Blocks
// while the resolver works: keep it off an event loop unless `numericOnly`.
int LookupHost(const std::string& name, bool numericOnly, std::vector<HostAddress>& out);

// "1.2.3.4:5432", or "[::1]:5432" for an IPv6 address.
std::string JoinHostPort(std::string_view ip, bool v6, unsigned port);

}  // namespace liftpass::base
