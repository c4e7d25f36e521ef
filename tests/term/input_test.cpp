// The key decoder: byte sequences of real terminals to key events, split
// reads, the escape wait, and the reader over a pipe.
#include "term/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using term::ALT;
using term::CONTROL;
using term::Key;
using term::KeyCode;
using term::KeyEvent;
using term::KeyKind;
using term::NONE;
using term::SHIFT;

// Raw terminal bytes go into a KeyDecoder through feed, which returns the finished keys and holds
// back an incomplete sequence until more bytes arrive or timeout resolves it. The short helpers
// build the expected events, and decode runs a whole byte string through a new decoder. The tests
// cover complete sequences, input split at awkward places, and pasted text, which must never turn
// into keys. The last ones run InputReader and poll_input on real pipes to check waiting, waking,
// end of input and errors.
KeyEvent ev(KeyCode c, term::Modifiers m = NONE, KeyKind k = KeyKind::Press) { return {c, m, k}; }
KeyEvent ch(char32_t c, term::Modifiers m = NONE) { return ev(KeyCode::character(c), m); }

// Joins the readable form of the events, so a failed comparison shows key names.
std::string describe_all(const std::vector<KeyEvent>& events) {
  std::string s;
  for (const auto& e : events) s += (s.empty() ? "" : ", ") + term::describe(e);
  return s;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<KeyEvent> keys;
};

// Decodes the bytes in one feed plus a final timeout (so a trailing lone ESC
// resolves).
std::vector<KeyEvent> decode(const std::string& bytes) {
  // A new decoder for each call, so no held bytes or open paste carry over from one case to the
  // next.
  term::KeyDecoder d;
  auto keys = d.feed(bytes);
  for (const auto& k : d.timeout()) keys.push_back(k);
  return keys;
}

// The modifier parameter is one plus a sum of bits, Shift 1, Alt 2 and Control 4: 5 is Control
// alone and 8 is all three. Lock keys use higher bits, which are dropped, so 66 is 1 + 64 + 1 and
// leaves Shift.
TEST(KeyDecoderTest, Sequences) {
  // Some literals are split in two because a \x escape takes every hex digit that follows: "\x1ba"
  // would be read as one escape, not as ESC and the letter a. In the mouse case, the three bytes
  // after "\x1b[M" belong to the report, so its "!!" must not come out as keys.
  const DecodeCase cases[] = {
      {"plain letters as typed", "aZ", {ch('a'), ch('Z')}},
      {"a typed ! has no Shift", "!@", {ch('!'), ch('@')}},
      {"utf-8 characters", "é½中", {ch(U'é'), ch(U'½'), ch(U'中')}},
      {"enter by CR and LF", "\r\n", {ev(Key::Enter), ev(Key::Enter)}},
      {"tab and back tab", "\t\x1b[Z", {ev(Key::Tab), ev(Key::BackTab, SHIFT)}},
      {"backspace by DEL and BS", "\x7f\x08", {ev(Key::Backspace), ev(Key::Backspace)}},
      {"ctrl letters", "\x01\x18\x1a", {ch('a', CONTROL), ch('x', CONTROL), ch('z', CONTROL)}},
      {"arrows",
       "\x1b[A\x1b[B\x1b[C\x1b[D",
       {ev(Key::Up), ev(Key::Down), ev(Key::Right), ev(Key::Left)}},
      {"ss3 arrows and F1-F4",
       "\x1bOA\x1bOD\x1bOP\x1bOS",
       {ev(Key::Up), ev(Key::Left), ev(KeyCode::function(1)), ev(KeyCode::function(4))}},
      {"home and end both forms",
       "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH",
       {ev(Key::Home), ev(Key::End), ev(Key::Home), ev(Key::End), ev(Key::Home)}},
      {"insert delete page keys",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {ev(Key::Insert), ev(Key::Delete), ev(Key::PageUp), ev(Key::PageDown)}},
      {"F5 to F12",
       "\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {ev(KeyCode::function(5)), ev(KeyCode::function(6)), ev(KeyCode::function(10)),
        ev(KeyCode::function(11)), ev(KeyCode::function(12))}},
      {"linux console F1", "\x1b[[A", {ev(KeyCode::function(1))}},
      {"modifiers from CSI parameters",
       "\x1b[1;2A\x1b[1;5C\x1b[1;3D\x1b[1;8B\x1b[3;5~",
       {ev(Key::Up, SHIFT), ev(Key::Right, CONTROL), ev(Key::Left, ALT),
        ev(Key::Down, SHIFT | ALT | CONTROL), ev(Key::Delete, CONTROL)}},
      {"lock states are not modifiers",
       "\x1b[1;129A\x1b[1;66C",
       {ev(Key::Up), ev(Key::Right, SHIFT)}},
      {"shift-f5 and ss3 with modifier",
       "\x1b[15;2~\x1bO5P",
       {ev(KeyCode::function(5), SHIFT), ev(KeyCode::function(1), CONTROL)}},
      {"alt prefix",
       "\x1b"
       "a\x1b"
       "1\x1b\x01\x1b\x7f\x1b\r",
       {ch('a', ALT), ch('1', ALT), ch('a', ALT | CONTROL), ev(Key::Backspace, ALT),
        ev(Key::Enter, ALT)}},
      {"alt with an arrow", "\x1b\x1b[A", {ev(Key::Up, ALT)}},
      {"csi-u with ctrl", "\x1b[97;5u", {ch('a', CONTROL)}},
      {"csi-u kinds",
       "\x1b[97;1:1u\x1b[97;1:2u\x1b[97;1:3u\x1b[13;5:3u",
       {ch('a'), ev(KeyCode::character('a'), NONE, KeyKind::Repeat),
        ev(KeyCode::character('a'), NONE, KeyKind::Release),
        ev(Key::Enter, CONTROL, KeyKind::Release)}},
      {"csi-u shift letter is upper case", "\x1b[98;2u", {ch('B', SHIFT)}},
      {"csi-u shifted key given", "\x1b[50:64;2u", {ch('@', SHIFT)}},
      {"csi-u named keys",
       "\x1b[9u\x1b[27u\x1b[127;3u",
       {ev(Key::Tab), ev(Key::Esc), ev(Key::Backspace, ALT)}},
      {"arrow release reported", "\x1b[1;1:3A", {ev(Key::Up, NONE, KeyKind::Release)}},
      {"xterm modifyOtherKeys",
       "\x1b[27;2;33~\x1b[27;5;9~",
       {ch('!', SHIFT), ev(Key::Tab, CONTROL)}},
      {"mouse focus and reports are dropped",
       "\x1b[<0;10;5M\x1b[M !!\x1b[I\x1b[O\x1b[?1;2cx\x1b[201~",
       {ch('x')}},
      {"lone escape after the wait", "\x1b", {ev(Key::Esc)}},
      {"escape then unfinished csi after the wait", "\x1b[", {ch('[', ALT)}},
      {"escape escape after the wait", "\x1b\x1b", {ev(Key::Esc, ALT)}},
      {"malformed utf-8",
       "\xff"
       "a\xe2\x28",
       {ch(0xFFFD), ch('a'), ch(0xFFFD), ch('(')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text comparison comes first for a readable failure; the next one compares the events
    // themselves.
    EXPECT_EQ(describe_all(decode(c.bytes)), describe_all(c.keys));
    EXPECT_EQ(decode(c.bytes), c.keys);
  }
}

TEST(KeyDecoderTest, NulIsCtrlSpaceAndFileSeparatorsAreCtrlDigits) {
  // The length is given because the first byte is NUL, at which a string built from a plain
  // literal would end.
  const std::string bytes("\x00\x1c\x1f", 3);
  EXPECT_EQ(decode(bytes),
            (std::vector<KeyEvent>{ch(' ', CONTROL), ch('4', CONTROL), ch('7', CONTROL)}));
}

TEST(KeyDecoderTest, SequencesSplitAcrossReadsGiveTheSameKeys) {
  // The stream mixes key kinds with a mouse report, which gives no event, and a paste, which gives
  // one.
  const std::string stream =
      "a\x1b[1;5C\xe2\x80\x94\x1b[15~\x1bOP"
      "b\x1b[97;5:3u\x1b[<0;1;1m\x1b[200~!x\x1b[201~\r";
  const auto whole = decode(stream);
  // The nine are a, Control+Right, —, F5, F1, b, the release of a, the paste and Enter.
  ASSERT_EQ(whole.size(), 9u);
  term::KeyDecoder d;
  std::vector<KeyEvent> pieces;
  for (char byte : stream) {
    // Feeding single bytes splits every sequence right after its ESC, so the decoder must join the
    // parts across calls.
    for (const auto& k : d.feed(std::string(1, byte))) pieces.push_back(k);
  }
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(pieces, whole);
}

TEST(KeyDecoderTest, UnfinishedSequenceWaitsAndTheWaitResolvesOnlyWhatIsPending) {
  term::KeyDecoder d;
  // The x is delivered at once; only the ESC is held back.
  EXPECT_TRUE(d.feed("x\x1b").size() == 1);
  EXPECT_TRUE(d.pending());
  // More bytes within the wait complete the sequence.
  EXPECT_EQ(d.feed("[B"), (std::vector<KeyEvent>{ev(Key::Down)}));
  EXPECT_FALSE(d.pending());
  // Nothing is held after the finished sequence, so a late timeout must not produce an extra Esc.
  EXPECT_TRUE(d.timeout().empty());
  // A half multi-byte character also waits.
  EXPECT_TRUE(d.feed("\xc2").empty());
  EXPECT_EQ(d.feed("\xbd"), (std::vector<KeyEvent>{ch(U'½')}));
}

// Alt+key is ESC and the key sent at once; an ESC that came alone is Esc, so
// Esc followed by 1 is never read as Alt+1 (a selling hotkey).
TEST(KeyDecoderTest, AltOnlyWhenEscapeAndKeyArriveTogether) {
  term::KeyDecoder d;
  // Both bytes are in one feed, which is what makes this Alt+1.
  EXPECT_EQ(d.feed("\x1b"
                   "1"),
            (std::vector<KeyEvent>{ch('1', ALT)}));
  EXPECT_TRUE(d.feed("\x1b").empty());
  // The ESC ended the previous feed, so it becomes its own Esc key ahead of the 1.
  EXPECT_EQ(d.feed("1"), (std::vector<KeyEvent>{ev(Key::Esc), ch('1')}));
  EXPECT_TRUE(d.feed("\x1b").empty());
  // The held ESC resolves as Esc when x follows it, while the second ESC shares its feed with the
  // 2 and gives Alt+2.
  EXPECT_EQ(d.feed("x\x1b"
                   "2"),
            (std::vector<KeyEvent>{ev(Key::Esc), ch('x'), ch('2', ALT)}));
  // A terminal that splits a sequence after its ESC still gives the key.
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.feed("[A"), (std::vector<KeyEvent>{ev(Key::Up)}));
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.feed("OP"), (std::vector<KeyEvent>{ev(KeyCode::function(1))}));
  // Two lone ESCs are two Esc presses.
  EXPECT_TRUE(d.feed("\x1b").empty());
  // The second ESC releases the first as a key and is then held itself until the timeout. In a
  // single feed, the same two bytes give Alt+Esc instead.
  EXPECT_TRUE(d.feed("\x1b").size() == 1);
  EXPECT_EQ(d.timeout(), (std::vector<KeyEvent>{ev(Key::Esc)}));
}

// Builds the expected paste event; the pasted bytes are carried in text.
KeyEvent paste(std::string text) {
  KeyEvent e{Key::Paste, NONE, KeyKind::Press};
  e.text = std::move(text);
  return e;
}

TEST(KeyDecoderTest, BracketedPasteIsOneEventNeverKeys) {
  // Keys before and after stay keys; what lies between the markers is text,
  // escape bytes and trading characters included.
  EXPECT_EQ(decode("a\x1b[200~!!!\x1b"
                   "1x\r\x1b[201~b"),
            (std::vector<KeyEvent>{ch('a'),
                                   paste("!!!\x1b"
                                         "1x\r"),
                                   ch('b')}));
  EXPECT_EQ(decode("\x1b[200~\x1b[201~"), (std::vector<KeyEvent>{paste("")}));

  // Split over many reads, with pauses longer than the escape wait, and the
  // end marker itself split: still one event.
  term::KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[20").empty());
  EXPECT_TRUE(d.feed("0~AAPL\x1b").empty());
  // The ESC may begin the end marker, but inside a paste it is not reported as pending, and the
  // timeout must not turn it into a key.
  EXPECT_FALSE(d.pending());
  EXPECT_TRUE(d.timeout().empty());
  EXPECT_TRUE(d.feed("[20").empty());
  EXPECT_TRUE(d.timeout().empty());
  // The x shows that the held "\x1b[20" was not the end marker, so those bytes go back into the
  // pasted text. The new "\x1b[2" is then completed by "01~" in the next feed.
  EXPECT_TRUE(d.feed("x!\x1b[2").empty());
  EXPECT_EQ(d.feed("01~s"), (std::vector<KeyEvent>{paste("AAPL\x1b[20x!"), ch('s')}));
  EXPECT_FALSE(d.pending());

  // A huge paste is cut at the limit, and nothing of it becomes a key.
  const std::string big(term::KeyDecoder::PASTE_LIMIT + 5000, '!');
  // The q after the end marker shows that the decoder still finds the marker once the limit is
  // passed and returns to reading keys.
  const auto keys = decode("\x1b[200~" + big + "\x1b[201~q");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].code, KeyCode(Key::Paste));
  EXPECT_EQ(keys[0].text.size(), term::KeyDecoder::PASTE_LIMIT);
  EXPECT_EQ(keys[1], ch('q'));
  EXPECT_EQ(term::describe(keys[0]), "Paste(65536 bytes)");
}

TEST(InputReaderTest, ReadsKeysFromAPipeAndResolvesALoneEscapeAfterTheWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  term::InputReader reader(fds[0]);
  // With no input the call succeeds but holds no key. The outer result tells of errors and the
  // inner optional of a key, so both are checked before the key is used.
  auto none = reader.read_key(std::chrono::milliseconds(0));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_EQ(::write(fds[1], "q\x1b[A\x1b", 5), 5);
  std::vector<KeyEvent> got;
  // One write supplies all three keys, but each call returns one, so the reader has to keep the
  // rest. The last ESC has nothing after it and comes out as a key when the escape wait ends.
  for (int i = 0; i < 3; ++i) {
    auto k = reader.read_key(std::chrono::milliseconds(1000));
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->has_value());
    got.push_back(**k);
  }
  EXPECT_EQ(got, (std::vector<KeyEvent>{ch('q'), ev(Key::Up), ev(Key::Esc)}));

  ::close(fds[1]);
  // With the write end closed and nothing left to read, the result is an error and not an empty
  // success, so a caller can tell the end of input from a quiet terminal.
  auto end = reader.read_key(std::chrono::milliseconds(1000));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text, "read: end of input");
  ::close(fds[0]);
}

TEST(InputReaderTest, AWakeDescriptorEndsAWaitThatHasNoTimeOut) {
  int keys[2];
  int wake[2];
  ASSERT_EQ(::pipe(keys), 0);
  ASSERT_EQ(::pipe(wake), 0);
  term::InputReader reader(keys[0], {wake[0]});
  ASSERT_EQ(::write(keys[1], "q", 1), 1);
  // Both pipes are ready before the first call, so the result does not depend on timing.
  ASSERT_EQ(::write(wake[1], "w", 1), 1);
  // Woken: no key, though one waits; the reader never reads the wake pipe.
  auto woken = reader.read_key();
  ASSERT_TRUE(woken);
  EXPECT_FALSE(woken->has_value());
  char drained = 0;
  // The caller has to empty the wake pipe itself; with the byte left in it, the next call would
  // again return without a key.
  ASSERT_EQ(::read(wake[0], &drained, 1), 1);
  auto key = reader.read_key();
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ(**key, ch('q'));
  for (int fd : {keys[0], keys[1], wake[0], wake[1]}) ::close(fd);
}

TEST(InputReaderTest, PollOnAClosedDescriptorIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // For a descriptor that is not open, poll itself succeeds and only marks the entry, so the error
  // has to come from that mark. Nothing may open a file between the closes and this call, or the
  // number could be in use again.
  auto r = term::poll_input(fds[0], std::chrono::milliseconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "poll: invalid file descriptor");
}

}  // namespace
