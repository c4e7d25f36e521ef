// The words of the order terms and their parsing.
#include "order_terms.hpp"

#include <fmt/format.h>

#include <array>
#include <string>

namespace quorell::trading {

namespace {

// The word of `text` among `values`, or a configuration error naming the
// kind of term and every word taken.
template <typename T, std::size_t N>
Result<T> parse_word(std::string_view text, const std::array<T, N>& values,
                     std::string_view (*word)(T), std::string_view kind) {
  // Collects the accepted words while searching, for use only if nothing matches. Parsing "STOP"
  // as an order type ends with "unknown order type `STOP`, expected one of `MARKET`, `LIMIT`".
  std::string taken;
  for (T value : values) {
    if (word(value) == text) return value;
    if (!taken.empty()) taken += ", ";
    taken += fmt::format("`{}`", word(value));
  }
  return fail(Error::config(fmt::format("unknown {} `{}`, expected one of {}", kind, text, taken)));
}

// Gives parse_word a function of the exact pointer type it takes, forwarding to side_text.
std::string_view side_word(Side side) { return side_text(side); }

}  // namespace

std::string_view order_type_text(OrderType type) {
  switch (type) {
    case OrderType::Market:
      return "MARKET";
    case OrderType::Limit:
      return "LIMIT";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so the compiler
  // can warn when a new enumerator has no case.
  return "";
}

std::string_view time_in_force_text(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::Day:
      return "DAY";
    case TimeInForce::Gtc:
      return "GTC";
    case TimeInForce::Ioc:
      return "IOC";
  }
  return "";
}

Result<Side> parse_side(std::string_view text) {
  return parse_word(text, std::array{Side::Buy, Side::Sell}, side_word, "order side");
}

Result<OrderType> parse_order_type(std::string_view text) {
  // The compiler does not check this list against the enum: an enumerator missing here would have
  // a word but still be refused when parsed.
  return parse_word(text, std::array{OrderType::Market, OrderType::Limit}, order_type_text,
                    "order type");
}

Result<TimeInForce> parse_time_in_force(std::string_view text) {
  return parse_word(text, std::array{TimeInForce::Day, TimeInForce::Gtc, TimeInForce::Ioc},
                    time_in_force_text, "time in force");
}

}  // namespace quorell::trading
