// The push channel's way through a proxy: the same proxy variables as the
// REST client (ALL_PROXY, HTTPS_PROXY, HTTP_PROXY, either case, in that
// order) and the same no-proxy list (NO_PROXY, no_proxy), with the channel
// carried through an HTTP CONNECT tunnel. A proxy the channel cannot use
// (SOCKS, or one reached over TLS) is an error, never a silent direct
// connection that would bypass it.
//
// Any thread; open_connect_tunnel works on a socket the caller owns.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorell::dxtrade {

struct PushProxy {
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  // "user:password" for Proxy-Authorization: Basic; never print it.
  std::optional<std::string> credentials;
};

// Whether `host` is on the no-proxy list: "*", or an entry (comma
// separated, blanks ignored, a leading "." optional) equal to the host or to
// one of its parent domains. Matched without regard to case.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// The proxy for a push channel to `host` as the environment says, nullopt
// for a direct connection, or a WebSocket error for a proxy the channel
// cannot use.
Result<std::optional<PushProxy>> push_proxy_for(std::string_view host);

// Asks the proxy, over the connected socket `fd`, for a tunnel to
// host:port and reads its answer (at most 16 KB of headers) before
// `deadline`. Anything but a 2xx answer is a WebSocket error quoting the
// proxy's status line.
Result<void> open_connect_tunnel(int fd, const std::string& host, const std::string& port,
                                 const PushProxy& proxy,
                                 std::chrono::steady_clock::time_point deadline);

}  // namespace quorell::dxtrade
