// Plain HTTP request and answer records shared by the simulator's server
// (which owns the sockets) and the platform logic (which knows no sockets).
// Any thread may use them; they are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorell::sim {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestRecord {
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received, names as the client wrote them
  std::string body;
  // Steady-clock nanoseconds (CLOCK_MONOTONIC, comparable across processes on
  // this machine): when the request's first byte could be read, and when the
  // simulator had its answer ready. Benchmarks read them; 0 when unknown.
  int64_t received_ns = 0;
  int64_t answered_ns = 0;
};

// The steady clock in nanoseconds, as the records above hold it.
inline int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes a misbehaving platform writes instead of a well-formed answer; the
// connection is closed after them. A gap sends them one byte at a time.
struct RawAnswer {
  std::string bytes;
  std::chrono::milliseconds byte_gap{0};
  // The platform handles the request first (an order is placed) and only
  // then do these bytes replace its answer: a platform that took the order
  // and lost the connection before answering.
  bool platform_first = false;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type = "application/json;charset=UTF-8";
  HeaderList headers;  // extra headers such as Set-Cookie, in order
  std::string body;
  std::shared_ptr<const RawAnswer> raw;  // when set, written instead of the fields above
};

// The first value of a header, matched without regard to case; empty if absent.
std::string header_value(const HeaderList& headers, const std::string& name);

// Splits "/path?a=1&b=2" into the path and the percent-decoded query values.
struct ParsedTarget {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  // The decoded value of the first parameter named so, if present.
  const std::string* param(const std::string& name) const;
};
ParsedTarget parse_target(const std::string& target);
std::string percent_decode(const std::string& text);

// The value of one cookie in a Cookie header text ("a=1; b=2"); empty if absent.
std::string cookie_value(const std::string& cookie_header, const std::string& name);

}  // namespace quorell::sim
