// Text forms of reals, epoch times and debug values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "debug_format.hpp"
#include "real_text.hpp"
#include "text_utf8.hpp"
#include "types.hpp"

namespace quorell {
namespace {

// JSON has no literal for infinity, so the table expects null for both signs there and inf or -inf
// in the debug text.
constexpr double INF = std::numeric_limits<double>::infinity();

// Each row runs through three functions: real_text in the Json layout and format_real must agree
// on one text, and debug_real has its own column. For finite values the columns part only in the
// rows between 1e-5 and 1e-4, where JSON stays positional (0.000012) and debug uses an exponent
// (1.2e-5).
TEST(RealText, ShortestRoundTripInBothLayouts) {
  struct Case {
    double value;
    const char* json;
    const char* debug;
  };
  // The rows sit on the edges of the layout: 9999999999999998.0 is still positional while 1e16
  // takes an exponent. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal
  // itself becomes ...992 before any formatting. A whole value keeps its ".0" so that it still
  // reads as a real.
  const Case cases[] = {
      {12.0, "12.0", "12.0"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {-2.5, "-2.5", "-2.5"},
      {187.25, "187.25", "187.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e6, "1000000.0", "1000000.0"},
      {123456.789, "123456.789", "123456.789"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "1e16"},
      {1.5e17, "1.5e17", "1.5e17"},
      {-1e21, "-1e21", "-1e21"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e308"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-5"},
      {0.000012, "0.000012", "1.2e-5"},
      {1e-6, "1e-6", "1e-6"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7"},
      {5e-324, "5e-324", "5e-324"},
      {std::nan(""), "null", "NaN"},
      {INF, "null", "inf"},
      {-INF, "null", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(real_text(c.value, RealLayout::Json), c.json);
    EXPECT_EQ(format_real(c.value), c.json);
    EXPECT_EQ(debug_real(c.value), c.debug);
    // Non-finite rows cannot be read back, since "null" is no number to strtod and NaN is unequal
    // even to itself. Negative zero equals zero here, so only the text comparisons above check its
    // sign.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(c.json, nullptr), c.value);
      EXPECT_EQ(std::strtod(c.debug, nullptr), c.value);
    }
  }
}

// The division by 1000 must round toward minus infinity. Truncation would put -1 ms at
// 1970-01-01T00:00:00Z instead of the last second of 1969.
TEST(EpochMsToIso, FloorsToTheSecondWithinFourDigitYears) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Worked row: -1001 ms floors to -2 s, hence 23:59:58. The 1600, 1900 and 2000 rows check the
  // century leap rule: 1600 and 2000 have a 29 February, 1900 does not. The accepted range ends
  // exactly at years 0000 and 9999, and the int64 extremes show that the range check itself must
  // not overflow.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58Z"},
      {1700000000123, "2023-11-14T22:13:20Z"},
      {1709208000000, "2024-02-29T12:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {-2203891200000, "1900-03-01T00:00:00Z"},
      {-11670912001000, "1600-02-29T23:59:59Z"},
      {-62135596800000, "0001-01-01T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {-62167219200001, ""},
      {253402300800000, ""},
      {std::numeric_limits<int64_t>::min(), ""},
      {std::numeric_limits<int64_t>::max(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(epoch_ms_to_iso(c.ms), c.text);
  }
}

TEST(DebugText, EscapesLikeTheDebugForm) {
  struct Case {
    std::string text;
    const char* debug;
  };
  // The NUL row passes an explicit length because building a string from a plain literal would
  // stop at the first NUL. U+0085 arrives as two bytes but is escaped as one code point, while a
  // byte that is not UTF-8 is shown alone as \xFF. Printable non-ASCII text passes through
  // unescaped.
  const Case cases[] = {
      {"AAPL", R"("AAPL")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0", 1), R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"it's", R"("it's")"},
      {"caf\xC3\xA9 \xE2\x80\x94", "\"caf\xC3\xA9 \xE2\x80\x94\""},
      {"bad\xFF", R"("bad\xFF")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(debug_text(c.text), c.debug);
  }
}

TEST(DebugForms, OptionalsListsAndMaps) {
  EXPECT_EQ(debug_opt(std::optional<std::string>("A\"1")), R"(Some("A\"1"))");
  EXPECT_EQ(debug_opt(std::optional<std::string>()), "None");
  EXPECT_EQ(debug_opt(std::optional<double>(1000.0)), "Some(1000.0)");
  EXPECT_EQ(debug_opt(std::optional<double>(-0.5)), "Some(-0.5)");
  EXPECT_EQ(debug_opt(std::optional<double>()), "None");
  EXPECT_EQ(debug_opt(std::optional<int64_t>(-7)), "Some(-7)");
  EXPECT_EQ(debug_opt(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({"LOCATE1", "a\"b"}), R"(["LOCATE1", "a\"b"])");
  EXPECT_EQ(debug_map(std::map<std::string, std::string>{}), "{}");
  // The pairs are given as b, a but print as a, b, because std::map iterates in key order. That
  // keeps the text independent of insertion order.
  EXPECT_EQ(debug_map(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
            R"({"a": "1", "b": "2"})");
  EXPECT_EQ(debug_opt(std::optional<std::map<std::string, std::string>>()), "None");
  const std::map<std::string, std::string> one = {{"k", "v"}};
  // The wrappers nest: Some(...) encloses the full map form, with its keys and values quoted as
  // strings.
  EXPECT_EQ(debug_opt(std::optional(one)), R"(Some({"k": "v"}))");
  EXPECT_EQ(debug_map(std::map<std::string, std::map<std::string, std::string>>{
                {"ACC1", {{"STOCK", "SMART"}}}, {"ACC2", {}}}),
            R"({"ACC1": {"STOCK": "SMART"}, "ACC2": {}})");
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // F4 8F BF BF is U+10FFFF, the last code point, and must pass; F4 90 80 80 is the next one and
  // must not. The C3 and E2 82 rows end in the middle of a sequence, so a decoder has to check the
  // remaining length before it reads a continuation byte.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"\xFF", false},
      {"\x80", false},
      {"\xC3", false},
      {"\xE2\x82", false},
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong slash
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xC3\x28", false},          // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_well_formed_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace quorell
