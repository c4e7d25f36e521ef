// Turns the "[ws]" diagnostics on for this test binary. The switch is read
// once per process, so it must be set before any test runs: a static
// initialiser runs before main.
#include <cstdlib>

namespace {
const bool debug_switched_on = [] {
  setenv("QUORELL_DEBUG", "1", 1);
  return true;
}();
}  // namespace
