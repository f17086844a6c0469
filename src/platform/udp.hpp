// IPv4 UDP datagrams.
#pragma once

#include <cstddef>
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
/// long, network unreachable). With burst_bytes > 0, pauses pause_us
/// microseconds after every burst_bytes sent, so that a receiver reading its
/// socket keeps up with a long series.
void udp_send(const std::string& host, int port, const std::vector<std::string>& datagrams,
              size_t burst_bytes = 0, int pause_us = 0);

}  // namespace hvk::platform
