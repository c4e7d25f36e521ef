// Shortest round-trip text of a 64-bit real, in the two layouts the system
// writes: the JSON layout of order texts and request bodies, and the debug
// layout of diagnostic lines. Pure; any thread may call it.
#pragma once

#include <string>

namespace quorell {

enum class RealLayout {
  // Plain decimals while the decimal point lies within 16 digits of the
  // first digit and after the fifth place behind it (1e16 -> "1e16",
  // 0.00001 -> "0.00001", 0.000001 -> "1e-6"); whole values end in ".0".
  // Non-finite values give "null" so that a JSON text stays valid.
  Json,
  // Plain decimals for magnitudes in [1e-4, 1e16) and for zero, the
  // exponent form otherwise (1e16 -> "1e16", 0.00001 -> "1e-5"); whole
  // values end in ".0"; non-finite values read "NaN", "inf", "-inf".
  Debug,
};

std::string real_text(double value, RealLayout layout);

}  // namespace quorell
