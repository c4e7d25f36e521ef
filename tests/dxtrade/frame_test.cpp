// Atmosphere frames as the platform pushes them: tracking ids, length
// prefixes, envelopes (including ones whose text holds "|"), and the
// diagnostics for parts that are not envelopes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decode_support.hpp"
#include "dxtrade/ws.hpp"

namespace quorell::dxtrade {
namespace {

using test::lines_with;
using test::stderr_of;

// The tracking id in the cases below; like UUID2 it is 36 characters long.
const std::string UUID1 = "0b9c6a1e-3f4d-4c2b-9a8e-7d6f5e4c3b2a";
// Mixes upper and lower case, and stands only in second place in a frame, where it must be
// reported as a part that is no envelope.
const std::string UUID2 = "ABCDEF01-2345-6789-abcd-ef0123456789";

// A short, comparable description of what a frame decoded into.
std::string describe(const DxTradeMessage& m) {
  // get_if gives null for a kind that m does not hold, so the checks fall through in turn until
  // one matches.
  if (auto* q = std::get_if<message::Quotes>(&m)) {
    std::string out = "Quotes";
    for (const auto& quote : q->quotes) out += " " + quote.symbol;
    return out;
  }
  if (auto* s = std::get_if<message::UserSettings>(&m)) {
    std::string out = "UserSettings";
    for (const auto& [k, v] : s->settings) out += " " + k + "=" + v;
    return out;
  }
  if (auto* a = std::get_if<message::AccountSwitched>(&m)) {
    return "AccountSwitched '" + a->account_id + "'";
  }
  if (auto* u = std::get_if<message::Unknown>(&m)) {
    // The account is put in quotes so that an empty one stays visible, and dump() writes the body
    // as compact JSON.
    return "Unknown " + u->type + " account='" + u->account_id + "' body=" + u->body.dump();
  }
  // A kind without a description still gives a text, the position in the variant, so an unexpected
  // message shows up as a readable mismatch.
  return "other kind " + std::to_string(m.index());
}

// A frame and what it must give: no tracking id is nullopt, and messages are compared as
// describe() texts in the order they were decoded.
struct FrameCase {
  const char* name;
  std::string frame;
  std::optional<std::string> tracking;
  std::vector<std::string> messages;
  // The "[ws]" lines about parts that are not envelopes, in order.
  std::string part_diagnostics;
};

// Length prefixes are a help and not a condition: a right one keeps an envelope with "|" in its
// text whole, and a wrong one makes the parser split at the bars instead. Empty parts and parts of
// digits alone are dropped without a diagnostic.
TEST(AtmosphereFrame, SplitsFramesIntoTrackingIdAndMessages) {
  // 53 characters, all ASCII, so bytes and UTF-16 units agree; hence the "53|" prefixes below.
  const std::string quote = R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5}]})";
  // 58 units long, with bars in both the key and the value, so it survives only when its length
  // prefix is honoured.
  const std::string bar = R"({"type":"USER_SETTINGS","body":{"settings":{"a|b":"x|y"}}})";
  // 66 UTF-16 units but 69 bytes: "é" takes one byte more than its units and the emoji two more.
  const std::string uni = R"({"type":"USER_SETTINGS","body":{"settings":{"note":"café 😀|ok"}}})";
  // Also 53 units, with a bar in the symbol. Placed second in a frame, it shows that the prefix
  // after the first envelope is honoured too.
  const std::string quote_bar = R"({"type":"QUOTE","body":[{"symbol":"MSFT|X","ask":2}]})";
  // In the handshake case 45 is the right length: 36 for the id, 5 for "50000", 1 for "X" and 3
  // bars. What it covers is no envelope, yet the id must still be found; "50000" goes unreported
  // as digits and "X" is reported.
  const std::vector<FrameCase> cases = {
      {"tracking id, length, envelope", UUID1 + "|53|" + quote, UUID1, {"Quotes AAPL"}, ""},
      {"tracking id alone", UUID1, UUID1, {}, ""},
      {"bars alone", "|||", std::nullopt, {}, ""},
      {"empty frame", "", std::nullopt, {}, ""},
      {"second tracking-id-like part is not an id",
       UUID1 + "|" + UUID2,
       UUID1,
       {},
       "[ws] Non-JSON frame part (36 chars): " + UUID2 + "\n"},
      {"digits and letters are no length prefix",
       "12ab",
       std::nullopt,
       {},
       "[ws] Non-JSON frame part (4 chars): 12ab\n"},
      {"envelope without accountId and body",
       R"({"type":"ACCOUNT_SWITCHED"})",
       std::nullopt,
       {"AccountSwitched ''"},
       ""},
      {"envelope without type",
       R"({"accountId":"A1","body":{}})",
       std::nullopt,
       {},
       "[ws] Failed to parse envelope: missing field `type` | raw: "
       "{\"accountId\":\"A1\",\"body\":{}}\n"},
      {"unknown type keeps account and body",
       R"({"type":"HEARTBEAT","accountId":7,"body":[1]})",
       std::nullopt,
       {"Unknown HEARTBEAT account='7' body=[1]"},
       ""},
      {"envelope holding a bar, length-prefixed, is kept whole",
       "58|" + bar,
       std::nullopt,
       {"UserSettings a|b=x|y"},
       ""},
      {"length counts UTF-16 units, not bytes",
       UUID1 + "|66|" + uni,
       UUID1,
       {"UserSettings note=café 😀|ok"},
       ""},
      {"two length-prefixed envelopes back to back",
       "53|" + quote + "53|" + quote_bar,
       std::nullopt,
       {"Quotes AAPL", "Quotes MSFT|X"},
       ""},
      {"length-prefixed envelopes separated by bars",
       "53|" + quote + "|53|" + quote + "|",
       std::nullopt,
       {"Quotes AAPL", "Quotes AAPL"},
       ""},
      {"length running past the end falls back to the plain split",
       "999|" + quote,
       std::nullopt,
       {"Quotes AAPL"},
       ""},
      {"length shorter than the envelope falls back to the plain split",
       "5|" + quote,
       std::nullopt,
       {"Quotes AAPL"},
       ""},
      {"the platform's own handshake message still yields the tracking id",
       "45|" + UUID1 + "|50000|X|",
       UUID1,
       {},
       "[ws] Non-JSON frame part (1 chars): X\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled from inside the lambda, because stderr_of hands back only the captured text.
    std::optional<std::string> tracking;
    std::vector<std::string> got;
    std::string err = stderr_of([&] {
      auto [t, messages] = parse_atmosphere_frame(c.frame);
      tracking = t;
      for (const auto& m : messages) got.push_back(describe(m));
    });
    EXPECT_EQ(tracking, c.tracking);
    EXPECT_EQ(got, c.messages);
    // Other lines, such as "[ws] Got message", are left out of the comparison. The two kinds are
    // joined with the Non-JSON lines first, whatever order they were written in.
    EXPECT_EQ(lines_with(err, "[ws] Non-JSON") + lines_with(err, "[ws] Failed to parse envelope"),
              c.part_diagnostics);
  }
}

TEST(AtmosphereFrame, LengthCuttingACodePointFallsBackToThePlainSplit) {
  // 58 units end inside the surrogate pair of the emoji: the length cannot be
  // right, so the frame is split at "|" and the envelope's halves fail.
  const std::string uni = R"({"type":"USER_SETTINGS","body":{"settings":{"note":"café 😀|ok"}}})";
  // 58 is the right length for the envelope without emoji above, but in this text the emoji takes
  // units 58 and 59.
  std::vector<DxTradeMessage> messages;
  std::string err = stderr_of([&] { messages = parse_atmosphere_frame("58|" + uni).second; });
  EXPECT_TRUE(messages.empty());
  const std::string first_half = R"({"type":"USER_SETTINGS","body":{"settings":{"note":"café 😀)";
  // Position 0 means the diagnostics start with this line. Its wording is taken from parse_json on
  // the same half, so the test does not fix the reader's message for broken text.
  EXPECT_EQ(lines_with(err, "[ws] Failed to parse envelope")
                .find("[ws] Failed to parse envelope: " + parse_json(first_half).error().text() +
                      " | raw: " + first_half + "\n"),
            0u);
  // The second half is ok"}}}, six characters, and does not look like an envelope, so it gets the
  // other kind of diagnostic.
  EXPECT_EQ(lines_with(err, "[ws] Non-JSON"), "[ws] Non-JSON frame part (6 chars): ok\"}}}\n");
}

// The envelope is complete before the surplus brace, yet the whole part is dropped and no message
// comes from its good beginning.
TEST(AtmosphereFrame, TextAfterTheEnvelopeDropsIt) {
  const std::string part = R"({"type":"QUOTE","body":[]}})";
  std::vector<DxTradeMessage> messages;
  std::string err = stderr_of([&] { messages = parse_atmosphere_frame(part).second; });
  EXPECT_TRUE(messages.empty());
  auto reader_error = parse_json(part);
  // error() may be read only when there is no value, so this has to hold before the expected line
  // is built.
  ASSERT_FALSE(reader_error.has_value());
  EXPECT_EQ(
      lines_with(err, "[ws] Failed"),
      "[ws] Failed to parse envelope: " + reader_error.error().text() + " | raw: " + part + "\n");
}

TEST(AtmosphereFrame, DiagnosticsCutLongPartsByCharacters) {
  // 250 two-byte characters: the line shows the first 200 characters (400
  // bytes) and the length in bytes.
  std::string part;
  for (int i = 0; i < 250; ++i) part += "é";
  // 417 characters, and its type is a number, so it is valid JSON that fails as an envelope.
  std::string long_json = "{\"type\":1,\"x\":\"" + std::string(400, 'a') + "\"}";
  std::string err = stderr_of([&] { parse_atmosphere_frame(part + "|" + long_json); });
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "é";
  EXPECT_EQ(lines_with(err, "[ws] Non-JSON"),
            "[ws] Non-JSON frame part (500 chars): " + first200 + "\n");
  // Failed envelopes are cut at 300 characters, where parts that are not JSON are cut at 200. The
  // text is ASCII, so substr, which counts bytes, gives the same cut.
  EXPECT_EQ(lines_with(err, "[ws] Failed to parse envelope"),
            "[ws] Failed to parse envelope: invalid type: integer `1`, expected a string at `type` "
            "| raw: " +
                long_json.substr(0, 300) + "\n");
}

// Written as JSON, the text "A1" keeps its quotes and the number 42 has none, so the two can be
// told apart; an absent accountId shows as null. The line is written for a type without a message
// kind of its own as well.
TEST(AtmosphereFrame, GotMessageLineShowsTheAccountIdAsJson) {
  std::string err = stderr_of([] {
    parse_atmosphere_frame(
        R"({"type":"HEARTBEAT","accountId":"A1"}|{"type":"HEARTBEAT","accountId":42}|{"type":"HEARTBEAT"})");
  });
  EXPECT_EQ(lines_with(err, "[ws] Got message"),
            "[ws] Got message type=HEARTBEAT accountId=\"A1\"\n"
            "[ws] Got message type=HEARTBEAT accountId=42\n"
            "[ws] Got message type=HEARTBEAT accountId=null\n");
}

// A null type and a missing type are different errors, and an array around a good envelope is not
// unwrapped.
TEST(EnvelopeReading, RejectsWhatIsNotOneEnvelopeObject) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"A","type":"B"})", "JSON error: duplicate field `type`"},
      {R"([{"type":"A"}])", "JSON error: invalid type: sequence, expected struct WsEnvelope"},
      {R"({"type":null})", "JSON error: invalid type: null, expected a string at `type`"},
      {R"({"body":1})", "JSON error: missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto envelope = parse_envelope(c.text);
    ASSERT_FALSE(envelope.has_value());
    EXPECT_EQ(envelope.error().display(), c.error);
  }
  // White space on both sides is allowed. In the envelope the account id is still a JSON value,
  // the number 1, and is not yet turned into text.
  auto spaced = parse_envelope(" \n{\"type\":\"X\",\"accountId\":1,\"body\":null}\t ");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->type, "X");
  EXPECT_EQ(spaced->account_id, Json(1));
  EXPECT_TRUE(spaced->body.is_null());
}

// https becomes wss and http becomes ws, while a base without a scheme is passed through as it is.
// A path such as /platform stays in the URL but not in the host header, which keeps the port if
// the base has one.
TEST(UpgradeUrl, MapsTheBaseUrlOntoTheConnectorEndpoint) {
  const std::string query =
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";
  struct Case {
    std::string base;
    std::string url;
    std::string host;
  };
  const Case cases[] = {
      {"https://trade.example.com", "wss://trade.example.com" + query, "trade.example.com"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080" + query, "127.0.0.1:8080"},
      {"https://trade.example.com/platform", "wss://trade.example.com/platform" + query,
       "trade.example.com"},
      {"trade.example.com:443", "trade.example.com:443" + query, "trade.example.com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(upgrade_url(c.base), c.url);
    EXPECT_EQ(host_header(c.base), c.host);
  }
}

// The keys are given with "A" last and come out with "A" first, and quotes inside a value are
// escaped. No settings still gives an empty "settings" object.
TEST(UserSettingsMessage, IsCompactWithKeysAscending) {
  EXPECT_EQ(
      user_settings_json({{"DEFAULT_ORDER_ROUTE_ACC1 STOCK", "SMART"}, {"A", "\"q\""}}),
      R"({"body":{"settings":{"A":"\"q\"","DEFAULT_ORDER_ROUTE_ACC1 STOCK":"SMART"}},"type":"SAVE_USER_SETTINGS"})");
  EXPECT_EQ(user_settings_json({}), R"({"body":{"settings":{}},"type":"SAVE_USER_SETTINGS"})");
}

}  // namespace
}  // namespace quorell::dxtrade
