// The DXtrade side's sockets: one listener on 127.0.0.1 that speaks HTTP/1.1
// (plain or TLS) and upgrades "/client/connector" to a WebSocket. Requests
// go to a handler (the control API and the platform); push sockets are
// handed to the DxPlatform. Runs on the io_context's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dx_platform.hpp"
#include "error.hpp"
#include "http_types.hpp"
#include "link_faults.hpp"

namespace boost::asio {
class io_context;
}

namespace quorell::sim {

struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

class DxServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequestRecord&)>;

  // Listens on 127.0.0.1:port (0 picks a free port) and starts accepting.
  static Result<std::unique_ptr<DxServer>> start(boost::asio::io_context& io, uint16_t port,
                                                 Handler handler, DxPlatform& platform,
                                                 std::optional<TlsIdentity> tls,
                                                 const LinkFaults* faults = nullptr);
  virtual ~DxServer() = default;
  virtual uint16_t port() const = 0;
};

}  // namespace quorell::sim
