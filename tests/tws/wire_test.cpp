// The byte layer: hello, frames, fields and typed field readers.
#include "tws/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_tws.hpp"

using tws_test::nul;

namespace {

// The expected strings pass an explicit length because a plain C string would stop at the first
// NUL. The hello is "API" and its NUL (4 bytes), a 4-byte length, then the version text. For 157
// to 178 the text is 9 bytes, so 17 in all; when both ends are equal it shrinks to "v178", 4 bytes
// and 12 in all.
TEST(ClientHello, AnnouncesTheVersionRangeWithoutTerminator) {
  const std::string expected("API\0\0\0\0\x09v157..178", 17);
  EXPECT_EQ(tws::client_hello(157, 178), expected);
  EXPECT_EQ(tws::client_hello(178, 178), std::string("API\0\0\0\0\x04v178", 12));
}

// The length counts the payload alone, terminators included: 3 + 2 + 3 = 8 bytes here, 12 with the
// prefix. The literal is split after each NUL because "\02" would be read as one octal escape.
TEST(Frame, PrefixesTheBigEndianLength) {
  EXPECT_EQ(tws::frame(nul("71|2|7||")), std::string("\0\0\0\x08"
                                                     "71\0"
                                                     "2\0"
                                                     "7\0\0",
                                                     12));
  // 0x010203 is 66051 bytes. Its length bytes all differ, so a swapped or dropped byte shows up.
  std::string big(0x010203, 'x');
  EXPECT_EQ(tws::frame(big).substr(0, 4), std::string("\0\x01\x02\x03", 4));
}

// The writer takes the bad text without complaint and reports it from finish(), so a chain of
// calls needs only one check at the end. An embedded NUL has to be refused because it would end
// the field early and shift the ones after it. A tab passes, while DEL and bytes above 0x7f do
// not.
TEST(FieldWriter, RefusesTextTwsCannotCarry) {
  struct Case {
    std::string value;
    bool ok;
  };
  const Case cases[] = {
      {"AAPL", true},         {"BRK B", true}, {"tab\there", true}, {std::string("A\0B", 3), false},
      {"caf\xc3\xa9", false}, {"\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tws_test::piped(c.value));
    tws::FieldWriter w;
    w.str(c.value);
    auto r = std::move(w).finish();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().text,
                "the text \"" + c.value + "\" holds a character TWS does not accept");
    }
  }
}

// real drops a needless fraction (100.0 becomes 100) and avoids an exponent for 1e-4, whereas
// real_point keeps the point, so zero is 0.0. An unset opt_real still writes its terminator, which
// keeps later fields in place; that is the final empty field.
TEST(FieldWriter, WritesRealsInShortestForm) {
  tws::FieldWriter w;
  w.real(150.25).real(100.0).real(0.5).real(1e-4).real_point(0.0).real_point(12.5).opt_real({});
  EXPECT_EQ(tws_test::piped(*std::move(w).finish()), "150.25|100|0.5|0.0001|0.0|12.5||");
}

// Three messages back to back, the middle one empty of content.
const std::vector<std::string> PAYLOADS = {
    nul("9|1|42|"), nul("53|1|"), nul("4|2|-1|2104|Market data farm connection is OK:usfarm||")};

std::string stream_of(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) out += tws::frame(p);
  return out;
}

// The first cut visits every position, inside length prefixes too, and the second moves on in
// steps of 7 to limit the number of runs. Equal cuts feed an empty middle piece, which must change
// nothing.
TEST(FrameSplitter, GivesTheSameFramesWhereverTheStreamIsCut) {
  const std::string stream = stream_of(PAYLOADS);
  for (std::size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
      SCOPED_TRACE("cuts at " + std::to_string(cut1) + " and " + std::to_string(cut2));
      tws::FrameSplitter s;
      std::vector<std::string> got;
      // next() answers in two layers: the outer one fails on a protocol error, the inner one is
      // empty while no whole frame is buffered. A failed ASSERT leaves only this lambda, not the
      // test.
      auto drain = [&] {
        for (;;) {
          auto p = s.next();
          ASSERT_TRUE(p.has_value());
          if (!*p) break;
          got.push_back(**p);
        }
      };
      s.feed(std::string_view(stream).substr(0, cut1));
      drain();
      s.feed(std::string_view(stream).substr(cut1, cut2 - cut1));
      drain();
      s.feed(std::string_view(stream).substr(cut2));
      drain();
      EXPECT_EQ(got, PAYLOADS);
      EXPECT_EQ(s.buffered(), 0u);
    }
  }
}

TEST(FrameSplitter, ByteByByteFeedYieldsEachFrameOnItsLastByte) {
  const std::string stream = stream_of(PAYLOADS);
  tws::FrameSplitter s;
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // The one-byte string dies at the end of this statement, so the splitter has to keep its own
    // copy of what it is fed.
    s.feed(stream.substr(i, 1));
    // One call per byte is enough, since a single byte can complete at most one frame.
    auto p = s.next();
    ASSERT_TRUE(p.has_value());
    if (*p) ends.push_back(i + 1);
  }
  std::vector<std::size_t> expected;
  std::size_t at = 0;
  // Each frame ends 4 prefix bytes plus its payload after the one before: 7 + 4 = 11, then 11 + 5
  // + 4 = 20.
  for (const auto& p : PAYLOADS) expected.push_back(at += 4 + p.size());
  EXPECT_EQ(ends, expected);
}

TEST(FrameSplitter, RefusesALengthAboveTheLimit) {
  struct Case {
    std::string prefix;
    bool fatal;
  };
  // Only the prefix is fed, so an oversized length must be refused before any payload is buffered.
  // 0x00ffffff is 16777215, the limit itself; 0x01000000 is one more and the smallest length
  // refused.
  const Case cases[] = {
      {std::string("\0\xff\xff\xff", 4), false},  // exactly the limit: wait for the bytes
      {std::string("\x01\0\0\0", 4), true},
      {std::string("\xff\xff\xff\xff", 4), true},
  };
  for (const auto& c : cases) {
    tws::FrameSplitter s;
    s.feed(c.prefix);
    auto p = s.next();
    EXPECT_EQ(!p.has_value(), c.fatal);
    if (c.fatal) {
      EXPECT_EQ(p.error().kind, tws::ErrorKind::Protocol);
      EXPECT_EQ(p.error().text.rfind("TWS sent a frame of ", 0), 0u) << p.error().text;
      EXPECT_NE(p.error().text.find("more than the limit of 16777215"), std::string::npos);
    } else {
      EXPECT_FALSE(p->has_value());
    }
  }
}

TEST(SplitFields, NeedsEveryFieldTerminated) {
  // The fields are views into the payload, which must outlive them.
  const std::string payload = nul("9|1||42|");
  // The empty third field is kept, and the last terminator closes "42" without adding a fifth
  // field.
  auto ok = tws::split_fields(payload);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string_view>{"9", "1", "", "42"}));
  auto cut =
      tws::split_fields(std::string("9\0"
                                    "1\0"
                                    "4",
                                    5));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "TWS sent a message whose last field is not terminated");
  auto empty = tws::split_fields("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "TWS sent an empty message");
}

// Reading starts at the second element, so the leading "1" is passed over and 13 reads use up the
// 14 fields. Empty text means 0 to integer and real but "unset" to int_max and real_max, which
// also treat the type's largest value as unset, in either spelling of the exponent. decimal does
// the same for the largest 64-bit integer.
TEST(FieldReader, ReadsEachKindAsTwsDefinesIt) {
  const std::vector<std::string_view> fields = {"1",
                                                "",
                                                "-7",
                                                "",
                                                "2147483647",
                                                "12",
                                                "",
                                                "1.7976931348623157E308",
                                                "2.5",
                                                "1.7976931348623157e+308",
                                                "9223372036854775807",
                                                "0.5",
                                                "3e2",
                                                "600745656123"};
  tws::FieldReader r("test", fields);
  EXPECT_EQ(r.integer("empty int"), 0);
  EXPECT_EQ(r.integer("negative"), -7);
  EXPECT_EQ(r.int_max("empty int max"), std::nullopt);
  EXPECT_EQ(r.int_max("INT_MAX"), std::nullopt);
  EXPECT_EQ(r.int_max("twelve"), 12);
  EXPECT_EQ(r.real("empty real"), 0.0);
  EXPECT_EQ(r.real_max("DBL_MAX Java"), std::nullopt);
  EXPECT_EQ(r.real_max("2.5"), 2.5);
  EXPECT_EQ(r.real_max("DBL_MAX Python"), std::nullopt);
  EXPECT_EQ(r.decimal("LONG_MAX"), std::nullopt);
  EXPECT_EQ(r.decimal("half"), 0.5);
  EXPECT_EQ(r.real("exponent"), 300.0);
  EXPECT_EQ(r.long_integer("perm id"), 600745656123);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  // Reading past the end does not throw; it records an error carrying the index and the name given
  // by the caller.
  r.str("past the end");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*r.error(), "test: the message ends before field 14 (past the end)");
}

TEST(FieldReader, KeepsTheFirstBadField) {
  struct Case {
    std::string_view text;
    int kind;  // 0 int, 1 real, 2 long
    std::string error;
  };
  // Each text must be consumed whole: "12a" may not pass as 12, nor "1,5" as 1. 4294967296 is
  // 2^32, which would wrap to 0 if it were cut to 32 bits.
  const Case cases[] = {
      {"12a", 0, "m: field 1 (x) \"12a\" is not a 32-bit integer"},
      {"4294967296", 0, "m: field 1 (x) \"4294967296\" is not a 32-bit integer"},
      {"1,5", 1, "m: field 1 (x) \"1,5\" is not a number"},
      {"nan", 1, "m: field 1 (x) \"nan\" is not a number"},
      {"--1", 2, "m: field 1 (x) \"--1\" is not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<std::string_view> fields = {"0", c.text, "junk"};
    tws::FieldReader r("m", fields);
    if (c.kind == 0) r.integer("x");
    if (c.kind == 1) r.real("x");
    if (c.kind == 2) r.long_integer("x");
    r.integer("y");  // a later bad field does not replace the first error
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error(), c.error);
  }
}

}  // namespace
