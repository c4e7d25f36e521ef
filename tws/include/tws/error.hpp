// The error value of the TWS protocol client. Every fallible call of the
// library returns tws::Result<T>; the IBKR connector turns the text into its
// own error kind. Any thread may use these values.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace tws {

enum class ErrorKind {
  Io,        // the socket failed or closed
  Protocol,  // TWS sent bytes we cannot read, or refused the session
  Version,   // the negotiated server version cannot carry the request
  Invalid,   // the caller passed a value the wire cannot carry
  Timeout,   // a bounded wait ran out
  Closed,    // the connection is already closed
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string text;
  // TWS's error code when TWS itself refused (326: client id in use), else 0.
  int code = 0;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return tl::unexpected<Error>(Error{kind, std::move(text)});
}

}  // namespace tws
