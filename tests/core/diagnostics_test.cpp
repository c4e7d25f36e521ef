// The debug switch: which values of QUORELL_DEBUG turn the debug lines on.
#include "diagnostics.hpp"

#include <gtest/gtest.h>

namespace quorell {
namespace {

// Any set value counts as long as it is well-formed UTF-8. The two readers
// the program had before disagreed on the ill-formed sequences a loose
// length check lets through (overlong forms, surrogates, code points beyond
// U+10FFFF); those now count as unset, like any other text that is not
// UTF-8.
TEST(DebugSwitch, SetToWellFormedUtf8TurnsTheDebugLinesOn) {
  struct Case {
    const char* name;
    const char* value;
    bool on;
  };
  const Case cases[] = {
      {"unset", nullptr, false},
      {"empty", "", true},
      {"zero", "0", true},
      {"one", "1", true},
      {"false", "false", true},
      {"two-byte character", "caf\xC3\xA9", true},
      {"four-byte character", "\xF0\x9F\x93\x88", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"stray continuation byte", "\x80", false},
      {"byte never in UTF-8", "\xFF", false},
      {"cut short", "caf\xC3", false},
      {"bad continuation", "\xC3\x28", false},
      {"overlong NUL", "\xC0\x80", false},
      {"overlong slash", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte beyond U+10FFFF", "\xF5\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_switch_enables(c.value), c.on);
  }
}

}  // namespace
}  // namespace quorell
