// A throwaway certificate authority and a server certificate for 127.0.0.1
// and localhost, made with OpenSSL when the simulator starts with --tls-dir.
// The CA is written to DIR/ca.pem so a test can trust exactly it; the
// server's chain and key go to DIR/server.pem and DIR/server-key.pem.
// Called once at start-up, from the main thread.
#pragma once

#include <string>

#include "dx_server.hpp"
#include "error.hpp"

namespace quorell::sim {

Result<TlsIdentity> make_tls_identity(const std::string& dir);

}  // namespace quorell::sim
