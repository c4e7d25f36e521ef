// Lets GoogleTest print an Error as its display text in failure messages.
#pragma once

#include <ostream>

#include "error.hpp"

namespace quorell {

inline void PrintTo(const Error& error, std::ostream* out) { *out << error.display(); }

}  // namespace quorell
