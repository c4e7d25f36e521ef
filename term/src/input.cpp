// The key decoder (bytes to key events) and the polling reader over a
// terminal file descriptor. The decoding rules are listed in input.hpp.
#include "term/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "term/tty.hpp"
#include "term/width.hpp"

namespace term {
namespace {

constexpr char ESC = 0x1b;

constexpr std::string_view PASTE_END = "\x1b[201~";

struct Parsed {
  enum class Status { Done, Incomplete } status = Status::Done;
  std::size_t consumed = 0;
  std::optional<KeyEvent> event;
  // The bytes were a paste's start marker: pasted text follows.
  bool paste_start = false;
};

Parsed incomplete() { return Parsed{Parsed::Status::Incomplete, 0, std::nullopt}; }
Parsed dropped(std::size_t n) { return Parsed{Parsed::Status::Done, n, std::nullopt}; }
Parsed key(std::size_t n, KeyCode code, Modifiers mods = NONE, KeyKind kind = KeyKind::Press) {
  return Parsed{Parsed::Status::Done, n, KeyEvent{code, mods, kind, {}}};
}
Parsed paste_start(std::size_t n) { return Parsed{Parsed::Status::Done, n, std::nullopt, true}; }

// Terminals encode modifiers as 1 + bits (shift 1, alt 2, ctrl 4, super 8,
// hyper 16, meta 32, caps lock 64, num lock 128). Lock states are not keys
// held down, so they are dropped: a binding must not stop matching because
// Num Lock is on.
Modifiers wire_modifiers(unsigned value) {
  if (value == 0) return NONE;
  const unsigned bits = value - 1;
  Modifiers m = NONE;
  if (bits & 1) m |= SHIFT;
  if (bits & 2) m |= ALT;
  if (bits & 4) m |= CONTROL;
  if (bits & 8) m |= SUPER;
  if (bits & 16) m |= HYPER;
  if (bits & 32) m |= META;
  return m;
}

KeyKind wire_kind(unsigned value) {
  switch (value) {
    case 2:
      return KeyKind::Repeat;
    case 3:
      return KeyKind::Release;
    default:
      return KeyKind::Press;
  }
}

// The fields of a CSI parameter string: ';' separates fields, ':' the
// sub-parameters of a field; an empty number is absent (0).
struct Params {
  std::vector<std::vector<unsigned>> fields;

  unsigned get(std::size_t field, std::size_t sub, unsigned fallback) const {
    if (field >= fields.size() || sub >= fields[field].size() || fields[field][sub] == 0) {
      return fallback;
    }
    return fields[field][sub];
  }
};

Params parse_params(std::string_view text) {
  Params p;
  p.fields.emplace_back();
  p.fields.back().push_back(0);
  for (char ch : text) {
    if (ch == ';') {
      p.fields.emplace_back();
      p.fields.back().push_back(0);
    } else if (ch == ':') {
      p.fields.back().push_back(0);
    } else if (ch >= '0' && ch <= '9') {
      unsigned& v = p.fields.back().back();
      if (v < 100000000) v = v * 10 + static_cast<unsigned>(ch - '0');
    }
  }
  return p;
}

// A key given by its Unicode value (CSI-u and xterm's modifyOtherKeys).
std::optional<KeyCode> unicode_key(unsigned code) {
  switch (code) {
    case 9:
      return KeyCode(Key::Tab);
    case 13:
      return KeyCode(Key::Enter);
    case 27:
      return KeyCode(Key::Esc);
    case 8:
    case 127:
      return KeyCode(Key::Backspace);
    default:
      break;
  }
  if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  // Keys in the private-use area are lock and keypad keys the program never binds.
  if (code >= 0xE000 && code <= 0xF8FF) return std::nullopt;
  return KeyCode::character(static_cast<char32_t>(code));
}

std::optional<KeyCode> letter_key(char final_byte) {
  switch (final_byte) {
    case 'A':
      return KeyCode(Key::Up);
    case 'B':
      return KeyCode(Key::Down);
    case 'C':
      return KeyCode(Key::Right);
    case 'D':
      return KeyCode(Key::Left);
    case 'H':
      return KeyCode(Key::Home);
    case 'F':
      return KeyCode(Key::End);
    case 'P':
      return KeyCode::function(1);
    case 'Q':
      return KeyCode::function(2);
    case 'R':
      return KeyCode::function(3);
    case 'S':
      return KeyCode::function(4);
    default:
      return std::nullopt;
  }
}

std::optional<KeyCode> tilde_key(unsigned n) {
  switch (n) {
    case 1:
    case 7:
      return KeyCode(Key::Home);
    case 2:
      return KeyCode(Key::Insert);
    case 3:
      return KeyCode(Key::Delete);
    case 4:
    case 8:
      return KeyCode(Key::End);
    case 5:
      return KeyCode(Key::PageUp);
    case 6:
      return KeyCode(Key::PageDown);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return KeyCode::function(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return KeyCode::function(n - 11);
    case 23:
    case 24:
    case 25:
    case 26:
      return KeyCode::function(n - 12);
    case 28:
    case 29:
      return KeyCode::function(n - 13);
    case 31:
    case 32:
    case 33:
    case 34:
      return KeyCode::function(n - 14);
    default:
      return std::nullopt;
  }
}

// A terminal that reports Shift explicitly sends the unshifted letter; the
// program sees the letter as it would have been typed.
KeyCode shifted(KeyCode code, Modifiers mods) {
  if ((mods & SHIFT) && code.is_char() && code.value >= 'a' && code.value <= 'z') {
    return KeyCode::character(code.value - 'a' + 'A');
  }
  return code;
}

Parsed parse_csi(std::string_view s, bool at_end) {
  // s starts with ESC '['.
  if (s.size() < 3) return at_end ? key(2, KeyCode::character('['), ALT) : incomplete();
  if (s[2] == '[') {
    // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E.
    if (s.size() < 4) return at_end ? key(2, KeyCode::character('['), ALT) : incomplete();
    if (s[3] >= 'A' && s[3] <= 'E')
      return key(4, KeyCode::function(static_cast<unsigned>(s[3] - 'A' + 1)));
    return dropped(4);
  }
  if (s[2] == 'M') {
    // A legacy mouse report: three more bytes follow.
    if (s.size() < 6) return at_end ? dropped(s.size()) : incomplete();
    return dropped(6);
  }
  std::size_t j = 2;
  while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 &&
         static_cast<unsigned char>(s[j]) <= 0x3F) {
    ++j;
  }
  if (j >= s.size()) return at_end ? key(2, KeyCode::character('['), ALT) : incomplete();
  const auto fb = static_cast<unsigned char>(s[j]);
  if (fb < 0x40 || fb > 0x7E) return dropped(j);  // a broken sequence: drop what was read
  const char final_byte = static_cast<char>(fb);
  const std::size_t n = j + 1;
  const std::string_view text = s.substr(2, j - 2);
  if (!text.empty() && (text[0] == '<' || text[0] == '?' || text[0] == '>' || text[0] == '=')) {
    return dropped(n);  // mouse reports and answers to queries
  }
  const Params p = parse_params(text);
  const Modifiers mods = wire_modifiers(p.get(1, 0, 1));
  const KeyKind kind = wire_kind(p.get(1, 1, 1));
  if (final_byte == 'Z') return key(n, Key::BackTab, mods | SHIFT, kind);
  if (auto k = letter_key(final_byte)) return key(n, *k, mods, kind);
  if (final_byte == '~') {
    const unsigned first = p.get(0, 0, 0);
    if (first == 27) {
      // xterm's modifyOtherKeys: ESC [ 27 ; modifiers ; code ~
      const Modifiers m = wire_modifiers(p.get(1, 0, 1));
      if (auto k = unicode_key(p.get(2, 0, 0))) return key(n, shifted(*k, m), m);
      return dropped(n);
    }
    if (first == 200) return paste_start(n);
    if (auto k = tilde_key(first)) return key(n, *k, mods, kind);
    return dropped(n);  // includes a stray paste end marker 201~
  }
  if (final_byte == 'u') {
    // ESC [ code[:shifted[:base]] ; modifiers[:kind] u
    const unsigned code = p.get(0, 0, 0);
    const unsigned shifted_code = p.get(0, 1, 0);
    const bool use_shifted = (mods & SHIFT) && shifted_code != 0;
    if (auto k = unicode_key(use_shifted ? shifted_code : code)) {
      return key(n, use_shifted ? *k : shifted(*k, mods), mods, kind);
    }
    return dropped(n);
  }
  return dropped(n);  // focus reports, cursor reports and the rest
}

Parsed parse_ss3(std::string_view s, bool at_end) {
  // s starts with ESC 'O'.
  if (s.size() < 3) return at_end ? key(2, KeyCode::character('O'), ALT) : incomplete();
  std::size_t j = 2;
  unsigned modifier = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
    modifier = modifier * 10 + static_cast<unsigned>(s[j] - '0');
    ++j;
  }
  if (j >= s.size()) return at_end ? key(2, KeyCode::character('O'), ALT) : incomplete();
  if (auto k = letter_key(s[j]))
    return key(j + 1, *k, wire_modifiers(modifier == 0 ? 1 : modifier));
  return dropped(j + 1);
}

Parsed parse_utf8(std::string_view s, bool at_end) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  const std::size_t need = (b0 & 0xE0) == 0xC0   ? 2
                           : (b0 & 0xF0) == 0xE0 ? 3
                           : (b0 & 0xF8) == 0xF0 ? 4
                                                 : 1;
  for (std::size_t i = 1; i < need && i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
      return key(1, KeyCode::character(0xFFFD));
  }
  if (s.size() < need && !at_end) return incomplete();
  std::size_t len;
  const char32_t cp = decode_utf8(s, 0, len);
  return key(len, KeyCode::character(cp));
}

Parsed parse_one(std::string_view s, bool at_end) {
  const auto b = static_cast<unsigned char>(s[0]);
  if (b == static_cast<unsigned char>(ESC)) {
    if (s.size() == 1) return at_end ? key(1, Key::Esc) : incomplete();
    if (s[1] == '[') return parse_csi(s, at_end);
    if (s[1] == 'O') return parse_ss3(s, at_end);
    // ESC before any other key is Alt held with that key.
    Parsed inner = parse_one(s.substr(1), at_end);
    if (inner.status == Parsed::Status::Incomplete) return inner;
    inner.consumed += 1;
    if (inner.event) inner.event->modifiers |= ALT;
    return inner;
  }
  switch (b) {
    case '\r':
    case '\n':
      return key(1, Key::Enter);
    case '\t':
      return key(1, Key::Tab);
    case 0x7f:
    case 0x08:
      return key(1, Key::Backspace);
    case 0x00:
      return key(1, KeyCode::character(' '), CONTROL);
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1a) return key(1, KeyCode::character(U'a' + (b - 1)), CONTROL);
  if (b >= 0x1c && b <= 0x1f) return key(1, KeyCode::character(U'4' + (b - 0x1c)), CONTROL);
  if (b < 0x80) return key(1, KeyCode::character(b));
  return parse_utf8(s, at_end);
}

// How many bytes at the end of `text` could be the start of `marker`.
std::size_t marker_prefix_at_end(std::string_view text, std::string_view marker) {
  for (std::size_t n = std::min(text.size(), marker.size() - 1); n > 0; --n) {
    if (text.substr(text.size() - n) == marker.substr(0, n)) return n;
  }
  return 0;
}

}  // namespace

std::vector<KeyEvent> KeyDecoder::feed(std::string_view bytes) {
  std::vector<KeyEvent> out;
  // An ESC that came alone in an earlier read was the Esc key, unless the
  // new bytes continue an escape sequence the terminal split between reads.
  if (!in_paste_ && pending_ == "\x1b" && !bytes.empty() && bytes[0] != '[' && bytes[0] != 'O') {
    out.push_back(KeyEvent{Key::Esc, NONE, KeyKind::Press, {}});
    pending_.clear();
  }
  pending_.append(bytes);
  for (auto& e : decode(false)) out.push_back(std::move(e));
  return out;
}

std::vector<KeyEvent> KeyDecoder::timeout() { return decode(true); }

std::vector<KeyEvent> KeyDecoder::decode(bool at_end) {
  std::vector<KeyEvent> out;
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    const std::string_view rest = std::string_view(pending_).substr(pos);
    if (in_paste_) {
      const std::size_t end = rest.find(PASTE_END);
      // Until the end marker shows, keep back only what may be its start.
      const std::size_t text_len =
          end == std::string_view::npos ? rest.size() - marker_prefix_at_end(rest, PASTE_END) : end;
      const std::size_t room = PASTE_LIMIT - std::min(PASTE_LIMIT, paste_.size());
      paste_.append(rest.substr(0, std::min(text_len, room)));
      pos += text_len;
      if (end == std::string_view::npos) break;
      pos += PASTE_END.size();
      in_paste_ = false;
      KeyEvent e{Key::Paste, NONE, KeyKind::Press, {}};
      e.text.swap(paste_);
      out.push_back(std::move(e));
      continue;
    }
    const Parsed p = parse_one(rest, at_end);
    if (p.status == Parsed::Status::Incomplete) break;
    if (p.event) out.push_back(*p.event);
    if (p.paste_start) in_paste_ = true;
    pos += p.consumed == 0 ? 1 : p.consumed;
  }
  pending_.erase(0, pos);
  return out;
}

std::string describe(const KeyEvent& e) {
  std::string s;
  if (e.modifiers & CONTROL) s += "Ctrl+";
  if (e.modifiers & ALT) s += "Alt+";
  if (e.modifiers & SHIFT) s += "Shift+";
  if (e.modifiers & SUPER) s += "Super+";
  if (e.modifiers & HYPER) s += "Hyper+";
  if (e.modifiers & META) s += "Meta+";
  static constexpr const char* NAMES[] = {"Null",     "Char",    "F",         "Enter", "Esc",
                                          "Tab",      "BackTab", "Backspace", "Up",    "Down",
                                          "Left",     "Right",   "Home",      "End",   "PageUp",
                                          "PageDown", "Insert",  "Delete",    "Paste"};
  const KeyCode& c = e.code;
  if (c.key == Key::Char) {
    s += "Char('";
    append_utf8(s, c.value);
    s += "')";
  } else if (c.key == Key::F) {
    s += 'F';
    s += std::to_string(static_cast<unsigned>(c.value));
  } else if (c.key == Key::Paste) {
    s += "Paste(" + std::to_string(e.text.size()) + " bytes)";
  } else {
    s += NAMES[static_cast<unsigned>(c.key)];
  }
  if (e.kind == KeyKind::Repeat) s += " (repeat)";
  if (e.kind == KeyKind::Release) s += " (release)";
  return s;
}

Result<bool> poll_input(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  const int ms =
      timeout.count() < 0 ? 0 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
  const int r = ::poll(&p, 1, ms);
  if (r < 0) {
    if (errno == EINTR) return false;
    return tl::unexpected(system_error("poll", errno));
  }
  if (r == 0) return false;
  if (p.revents & POLLNVAL) return fail("poll: invalid file descriptor");
  return true;
}

Result<std::optional<KeyEvent>> InputReader::read_key(std::chrono::milliseconds timeout) {
  return read_key_until(std::chrono::steady_clock::now() + timeout);
}

Result<std::optional<KeyEvent>> InputReader::read_key() { return read_key_until(std::nullopt); }

Result<std::optional<KeyEvent>> InputReader::read_key_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Clock = std::chrono::steady_clock;
  auto pending_since = Clock::now();
  std::vector<pollfd> fds;
  fds.push_back(pollfd{fd_, POLLIN, 0});
  for (int wake : wake_fds_) fds.push_back(pollfd{wake, POLLIN, 0});
  for (;;) {
    if (!ready_.empty()) {
      KeyEvent e = ready_.front();
      ready_.pop_front();
      return e;
    }
    // Rounded up: a wait cut down to 0 ms would spin on poll for the last
    // fraction of a millisecond of every turn. -1: no time-out.
    const auto now = Clock::now();
    std::optional<std::chrono::milliseconds> wait;
    if (deadline) wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    if (decoder_.pending()) {
      const auto esc_left =
          std::chrono::ceil<std::chrono::milliseconds>(pending_since + ESCAPE_WAIT - now);
      wait = wait ? std::min(*wait, esc_left) : esc_left;
    }
    int ms = -1;
    if (wait) ms = static_cast<int>(std::clamp<long long>(wait->count(), 0, 1 << 30));
    for (auto& p : fds) p.revents = 0;
    const int r = ::poll(fds.data(), fds.size(), ms);
    if (r < 0 && errno != EINTR) return tl::unexpected(system_error("poll", errno));
    for (const auto& p : fds) {
      if (p.revents & POLLNVAL) return fail("poll: invalid file descriptor");
    }
    const bool woken = std::any_of(fds.begin() + 1, fds.end(),
                                   [](const pollfd& p) { return (p.revents & POLLIN) != 0; });
    if (woken) return std::optional<KeyEvent>{};
    if (r <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      if (decoder_.pending() && Clock::now() >= pending_since + ESCAPE_WAIT) {
        for (const auto& e : decoder_.timeout()) ready_.push_back(e);
        continue;
      }
      if (deadline && (Clock::now() >= *deadline || exit_signal() != 0))
        return std::optional<KeyEvent>{};
      // Without a time-out, a signal ends the wait: the caller looks at it.
      if (!deadline && r < 0) return std::optional<KeyEvent>{};
      continue;
    }
    char buf[1024];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(system_error("read", errno));
    }
    if (n == 0) return fail("read: end of input");
    const bool was_pending = decoder_.pending();
    for (const auto& e : decoder_.feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
      ready_.push_back(e);
    }
    if (!was_pending || !decoder_.pending()) pending_since = Clock::now();
  }
}

}  // namespace term
