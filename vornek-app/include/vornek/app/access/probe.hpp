#pragma once

// The network checks of a site's reachability: a bounded TCP probe of a loopback port, a
// bounded system-resolver lookup and the test of an address for loopback.

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace vornek::app::access {

/// How long a port probe waits for the connection to be accepted.
inline constexpr std::chrono::milliseconds kProbeTimeout{700};
/// How long the resolver check waits for the system resolver.
inline constexpr std::chrono::milliseconds kResolveTimeout{2000};

/// True when a TCP connection to 127.0.0.1:port is accepted within timeout; closed at once.
bool probe_local_port(std::uint16_t port, std::chrono::milliseconds timeout = kProbeTimeout);

/// True for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z.
bool is_loopback_address(const sockaddr* address);

/// True when the system resolver answers (domain, port 80) within timeout with at least one
/// loopback address; false on an error, only other addresses, or no answer in time. The
/// lookup runs on a thread of its own, which is left to finish when the wait gives up.
bool resolves_to_loopback(const std::string& domain,
                          std::chrono::milliseconds timeout = kResolveTimeout);

}  // namespace vornek::app::access
