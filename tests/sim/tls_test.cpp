// The simulator's optional TLS: it makes its own CA, writes ca.pem, and a
// client that trusts exactly that CA reaches the login page over HTTPS,
// while a client without it refuses the certificate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "sim_process.hpp"
#include "test_support.hpp"

namespace quorell::testing {
namespace {

// Fetches "/" over TLS; gives the status line or the verification failure.
std::string fetch_status_line(uint16_t port, const std::string& ca_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!ca_file.empty()) SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string result;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result = "connect failed";
  } else {
    SSL* ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
      result = X509_verify_cert_error_string(SSL_get_verify_result(ssl));
    } else {
      const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      char buf[4096];
      std::string answer;
      int n = 0;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
      result = answer.substr(0, answer.find("\r\n"));
    }
    SSL_free(ssl);
  }
  ::close(fd);
  SSL_CTX_free(ctx);
  return result;
}

TEST(SimTls, ServesHttpsWithItsOwnCa) {
  const std::string dir = test_home() + "/sim-tls";
  auto sim = SimProcess::start({"--quiet-market", "--dxtrade-port", "0", "--tls-dir", dir});
  ASSERT_TRUE(sim.has_value()) << sim.error().text();
  ASSERT_TRUE(std::filesystem::exists(dir + "/ca.pem"));
  const uint16_t port = *(*sim)->dxtrade_port();
  EXPECT_EQ(fetch_status_line(port, dir + "/ca.pem"), "HTTP/1.1 200 OK");
  EXPECT_EQ(fetch_status_line(port, ""), "unable to get local issuer certificate");
}

}  // namespace
}  // namespace quorell::testing
