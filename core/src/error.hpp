// The one error type of the core library: a kind plus the carried text, with
// the fixed display texts the terminal shows after an action's own words
// ("Buy error: {}", "Connection failed: {}").
#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>

namespace quorell {

enum class ErrorKind {
  Config,
  Login,
  Http,
  WebSocket,
  Json,
  Io,
  LiveAccountGuard,
};

class Error {
 public:
  static Error config(std::string text) { return Error(ErrorKind::Config, std::move(text)); }
  static Error login(std::string text) { return Error(ErrorKind::Login, std::move(text)); }
  static Error http(std::string text) { return Error(ErrorKind::Http, std::move(text)); }
  static Error websocket(std::string text) { return Error(ErrorKind::WebSocket, std::move(text)); }
  static Error json(std::string text) { return Error(ErrorKind::Json, std::move(text)); }
  static Error io(std::string text) { return Error(ErrorKind::Io, std::move(text)); }
  // account is "unknown" when no current account exists.
  static Error live_account_guard(std::string account, std::optional<bool> paper_money);

  ErrorKind kind() const { return kind_; }
  // The carried text (for LiveAccountGuard: the account id).
  const std::string& text() const { return text_; }
  std::optional<bool> paper_money() const { return paper_money_; }

  // The display text, e.g. "config error: missing field `broker`".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(ErrorKind kind, std::string text, std::optional<bool> paper_money = std::nullopt)
      : kind_(kind), text_(std::move(text)), paper_money_(paper_money) {}

  ErrorKind kind_;
  std::string text_;
  std::optional<bool> paper_money_;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for returning an error from a function that yields Result<T>.
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace quorell
