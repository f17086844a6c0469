// IPv4 UDP datagrams.
#pragma once

#include <string>
#include <vector>

namespace hvk::platform {

/// Seconds a host name may take to resolve. A resolver that does not answer
/// (a DNS outage) would otherwise hold every datagram about 5 s.
inline constexpr double UDP_RESOLVE_TIMEOUT_S = 2;

/// Resolves host to an IPv4 address and sends each datagram to host:port in
/// order, from one fresh socket that is closed afterwards. A host is resolved
/// once per process (one pass), within UDP_RESOLVE_TIMEOUT_S; its failure is
/// kept as well. Throws Error with the cause (name not resolved, datagram too
/// long, network unreachable).
void udp_send(const std::string& host, int port, const std::vector<std::string>& datagrams);

}  // namespace hvk::platform
