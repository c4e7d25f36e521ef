// The TWS gateway's sockets: a plain TCP listener on 127.0.0.1 whose
// connections feed their bytes to the Gateway and write what it answers.
// Runs on the io_context's one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "error.hpp"
#include "link_faults.hpp"
#include "tws_gateway.hpp"

namespace boost::asio {
class io_context;
}

namespace quorell::sim {

class TwsServer {
 public:
  static Result<std::unique_ptr<TwsServer>> start(boost::asio::io_context& io, uint16_t port,
                                                  tws::Gateway& gateway,
                                                  const LinkFaults* faults = nullptr);
  virtual ~TwsServer() = default;
  virtual uint16_t port() const = 0;
};

}  // namespace quorell::sim
