// Helpers shared by the test binaries.
#pragma once

#include <string>

namespace quorell::testing {

// The throwaway HOME directory the shared test main created for this binary.
const std::string& test_home();

}  // namespace quorell::testing
