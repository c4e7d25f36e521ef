// The strict parser and the two tolerant value readers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "error_printer.hpp"
#include "json_read.hpp"

namespace quorell {
namespace {

// The message names the repeated key alone, without its path. In the legs case the first object's
// price is no clash with the second's; only the second object, which holds price twice, causes the
// refusal. An empty key is treated like any other.
TEST(ParseJson, RefusesAKeyMetTwiceInOneObjectAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"orderId":1,"orderId":2})", "duplicate field `orderId`"},
      {R"({"orderId":1,"status":"NEW","orderId":1})", "duplicate field `orderId`"},
      {R"({"legs":[{"price":1},{"price":2,"price":3}]})", "duplicate field `price`"},
      {R"({"a":{"b":{"c":{"":1,"":2}}}})", "duplicate field ``"},
      {R"([{"x":1},{"y":{"z":null,"z":null}}])", "duplicate field `z`"},
      // A key nobody reads still counts: the document is ambiguous.
      {R"({"unknownKey":{"k":1,"k":1},"orderId":3})", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value());
    // Comparing whole errors checks the kind as well as the message.
    EXPECT_EQ(parsed.error(), Error::json(c.error));
  }
}

// Keys are compared within one object only, so a nested "a" does not clash with the "a" around it,
// nor do keys of sibling list items. Equal array values are not duplicates either.
TEST(ParseJson, SameKeyInDifferentObjectsIsNoDuplicate) {
  const auto parsed = parse_json(R"({"a":{"a":{"a":1}},"list":[{"a":1},{"a":2}],"b":[1,1,1]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->at("a").at("a").at("a"), 1);
  EXPECT_EQ(parsed->at("list").at(1).at("a"), 2);
  EXPECT_EQ(parsed->at("b").size(), 3u);
}

// The number u is 2^64 - 1, the largest unsigned 64-bit value, which a signed integer could not
// hold. The text also starts and ends with a space, which the parser must skip.
TEST(ParseJson, BuildsEveryKindOfValue) {
  const auto parsed =
      parse_json(R"( {"s":"t\u00e9\n","i":-5,"u":18446744073709551615,"f":1.5e2,"t":true,"n":null,)"
                 R"("e":[],"o":{},"nested":[[1,[2]],{"k":[{}]}]} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  // Arrays and objects inside are built explicitly, because the JSON library turns a braced list
  // of pairs that start with a string into an object.
  const Json expected = {
      {"s", "t\xC3\xA9\n"},
      {"i", -5},
      {"u", 18446744073709551615ull},
      {"f", 150.0},
      {"t", true},
      {"n", nullptr},
      {"e", Json::array()},
      {"o", Json::object()},
      {"nested", Json::array({Json::array({1, Json::array({2})}),
                              Json::object({{"k", Json::array({Json::object()})}})})},
  };
  EXPECT_EQ(*parsed, expected);
  // The library compares numbers by value across its number types, so the equality above would
  // also accept an integer 150. The stored types are therefore checked on their own.
  EXPECT_TRUE(parsed->at("f").is_number_float());
  EXPECT_TRUE(parsed->at("u").is_number_unsigned());
}

TEST(ParseJson, MalformedTextGivesTheReadersMessage) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and point at the byte where reading stopped: {"a":1 has six bytes, so its
  // missing brace is reported at column 7. The last case is well-formed JSON, but 1e400 is beyond
  // a double's range, so the library reports a range error that still arrives as a JSON error.
  const Case cases[] = {
      {"",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"a":1)",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
       "parsing object - unexpected end of input; expected '}'"},
      {R"({"a":1} x)",
       "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while "
       "parsing value - invalid literal; last read: '1} x'; expected end of input"},
      {"{\"a\":\"\xFF\"}",
       "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while "
       "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {R"({"a":NaN})",
       "[json.exception.parse_error.101] parse error at line 1, column 6: syntax error while "
       "parsing value - invalid literal; last read: '\"a\":N'"},
      {"[1e400]", "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), Error::json(c.error));
  }
}

TEST(ParseJson, NestingBeyondTheLimitIsRefused) {
  // A depth of 2 gives [[]], so the text is valid JSON at any depth above zero and only the limit
  // can refuse it.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse_json(nested(JSON_MAX_DEPTH)).has_value());
  // One level more than the accepted text above, which pins the limit to the exact depth.
  const auto too_deep = parse_json(nested(JSON_MAX_DEPTH + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), Error::json("recursion limit exceeded"));
  // Far beyond the limit the parser must still stop cleanly, not overflow
  // the stack.
  const auto hostile = parse_json(std::string(1'000'000, '[') + "{\"a\":1}");
  // The brackets are never closed, so the expected message also shows that the limit is reported
  // before the parser reaches the end of the text.
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error(), Error::json("recursion limit exceeded"));
}

// ASSERT cannot be used in a function that returns a value, so a parse failure is recorded and a
// null value is returned to let the caller go on.
Json must_parse(const std::string& text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

TEST(StringOrNumber, EveryJsonKind) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Strings pass through untrimmed, and a fraction part is kept, so 42.0 stays distinct from 42.
  // 1e3 is read as a real and printed as 1000.0. Arrays and objects come back as compact JSON
  // text, without the spaces of the input.
  const Case cases[] = {
      {"12345", "12345"},
      {R"("12345")", "12345"},
      {R"("")", ""},
      {R"(" 7 ")", " 7 "},
      {"-42", "-42"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"4.5", "4.5"},
      {"42.0", "42.0"},
      {"1e3", "1000.0"},
      {"-0.25", "-0.25"},
      {"true", "true"},
      {"false", "false"},
      {R"([1,"a",null])", R"([1,"a",null])"},
      {R"({"k": [ 1 , 2 ]})", R"({"k":[1,2]})"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = must_parse(c.text);
    EXPECT_EQ(string_or_number(&value), c.expected);
  }
  // A null pointer gives the same answer as a JSON null: no value.
  EXPECT_EQ(string_or_number(nullptr), std::nullopt);
}

TEST(NanAsNone, OnlyNumbersGiveAReal) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Text is not converted even when it spells a number, so "12.5" gives no value while 12.5 does.
  // The largest unsigned integer has no exact double, so the expected literal is rounded in the
  // same way as the result.
  const Case cases[] = {
      {"12", 12.0},
      {"-3", -3.0},
      {"12.5", 12.5},
      {"18446744073709551615", 18446744073709551615.0},
      {R"("NaN")", std::nullopt},
      {R"("12.5")", std::nullopt},
      {R"("")", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"v":1})", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Json value = must_parse(c.text);
    EXPECT_EQ(nan_as_none(&value), c.expected);
  }
  // Here too a null pointer counts as no value and must not be dereferenced.
  EXPECT_EQ(nan_as_none(nullptr), std::nullopt);
}

}  // namespace
}  // namespace quorell
