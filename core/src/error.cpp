/*
 * Builds the display line from the kind and the carried text; only the live account guard also
 * prints its paper flag.
 */
#include "error.hpp"

#include <fmt/format.h>

namespace quorell {

Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
  return Error(ErrorKind::LiveAccountGuard, std::move(account), paper_money);
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::Config:
      return fmt::format("config error: {}", text_);
    case ErrorKind::Login:
      return fmt::format("login failed: {}", text_);
    case ErrorKind::Http:
      return fmt::format("HTTP error: {}", text_);
    case ErrorKind::WebSocket:
      return fmt::format("WebSocket error: {}", text_);
    case ErrorKind::Json:
      return fmt::format("JSON error: {}", text_);
    case ErrorKind::Io:
      return fmt::format("IO error: {}", text_);
    case ErrorKind::LiveAccountGuard: {
      // The flag has three states, so an account whose paper status is unknown prints None and
      // stays distinct from one known to be live, which prints Some(false).
      const char* flag = !paper_money_ ? "None" : (*paper_money_ ? "Some(true)" : "Some(false)");
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). Set allow_live = "
          "true to trade on live accounts.",
          text_, flag);
    }
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return text_;
}

}  // namespace quorell
