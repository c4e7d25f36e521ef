// The one way a fallible step hands its error up: QUORELL_TRY(expr) gives the
// value of a successful expected (nothing for expected<void>) and otherwise
// returns its error from the enclosing function, whose own expected must
// accept that error type. It replaces the hand-written "if (!r) return
// fail(r.error())" forms. A GNU statement expression (g++ and clang both take
// it); __extension__ keeps -Wpedantic quiet about it.
#pragma once

#include <tl/expected.hpp>
#include <utility>

namespace quorell::detail {

template <typename T, typename E>
T try_value(tl::expected<T, E>&& result) {
  return std::move(*result);
}

template <typename E>
void try_value(tl::expected<void, E>&&) {}

}  // namespace quorell::detail

#define QUORELL_TRY(...)                                                                   \
  __extension__({                                                                          \
    auto quorell_try_result = (__VA_ARGS__);                                               \
    if (!quorell_try_result) return tl::unexpected(std::move(quorell_try_result).error()); \
    ::quorell::detail::try_value(std::move(quorell_try_result));                           \
  })
