// The pure parts of the push channel: Atmosphere frame splitting, the
// upgrade URL and Host header, the settings message, and applying decoded
// messages to a state. No sockets here, so these compile without Beast.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "diagnostics.hpp"
#include "dxtrade/debug_text.hpp"
#include "dxtrade/message_read.hpp"
#include "dxtrade/ws.hpp"

namespace quorell::dxtrade {

namespace {

bool is_digits(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_tracking_id(std::string_view part) {
  if (part.size() != 36) return false;
  for (char c : part) {
    bool ok =
        c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// The byte length of the first `units` UTF-16 code units of text, or nullopt
// when text is shorter or the count ends inside a code point (the second
// half of a surrogate pair).
std::optional<std::size_t> utf16_prefix_bytes(std::string_view text, std::size_t units) {
  // Nearly every message is ASCII, where units and bytes agree: checked
  // eight bytes at a time before counting character by character.
  if (units <= text.size()) {
    std::size_t at = 0;
    uint64_t high = 0;
    for (; at + 8 <= units; at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, text.data() + at, 8);
      high |= word;
    }
    for (; at < units; ++at) high |= static_cast<unsigned char>(text[at]);
    if ((high & 0x8080808080808080ULL) == 0) return units;
  }
  std::size_t pos = 0;
  std::size_t count = 0;
  while (count < units) {
    if (pos >= text.size()) return std::nullopt;
    auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = 1;
    std::size_t width = 1;
    if (lead >= 0xF0) {
      len = 4;
      width = 2;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    if (pos + len > text.size()) return std::nullopt;
    pos += len;
    count += width;
  }
  if (count != units) return std::nullopt;
  return pos;
}

// The declared length of a length prefix, or nullopt when it cannot possibly
// fit (too many digits to be a real message length).
std::optional<std::size_t> declared_length(std::string_view digits, std::size_t remaining) {
  std::size_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::size_t>(c - '0');
    // A UTF-16 unit takes at least one byte, so more units than bytes left
    // can never fit.
    if (value > remaining) return std::nullopt;
  }
  return value;
}

void parse_part(std::string_view part, std::optional<std::string>& tracking,
                std::vector<DxTradeMessage>& messages) {
  if (part.empty() || is_digits(part)) return;
  if (!tracking && is_tracking_id(part)) {
    tracking = std::string(part);
    return;
  }
  // Plain messages go straight from the parser into records; the rest, and
  // every message while the diagnostics are on, take the document way below,
  // which words the errors and the diagnostic lines.
  if (!debug_enabled()) {
    if (auto message = read_message_direct(part)) {
      messages.push_back(std::move(*message));
      return;
    }
  }
  auto envelope = parse_envelope(part);
  if (!envelope) {
    if (debug_enabled()) {
      if (part.front() == '{') {
        diag_debug(fmt::format("[ws] Failed to parse envelope: {} | raw: {}\n",
                               envelope.error().text(), first_chars(part, 300)));
      } else {
        diag_debug(fmt::format("[ws] Non-JSON frame part ({} chars): {}\n", part.size(),
                               first_chars(part, 200)));
      }
    }
    return;
  }
  if (debug_enabled()) {
    diag_debug(fmt::format("[ws] Got message type={} accountId={}\n", envelope->type,
                           envelope->account_id.dump()));
  }
  messages.push_back(std::move(*envelope).into_message());
}

}  // namespace

std::pair<std::optional<std::string>, std::vector<DxTradeMessage>> parse_atmosphere_frame(
    std::string_view frame) {
  std::optional<std::string> tracking;
  std::vector<DxTradeMessage> messages;
  std::size_t pos = 0;
  while (pos <= frame.size()) {
    std::size_t bar = frame.find('|', pos);
    std::string_view part =
        frame.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos);
    if (bar != std::string_view::npos && is_digits(part)) {
      // The platform frames each message as "length|message", the length in
      // UTF-16 code units. A JSON message may itself hold "|", so when the
      // declared length delimits a JSON object that ends at a boundary (end
      // of frame, "|" or the next length prefix) the message is taken whole;
      // otherwise the frame is split at "|" as usual.
      std::string_view rest = frame.substr(bar + 1);
      auto units = declared_length(part, rest.size());
      std::optional<std::size_t> bytes;
      if (units && *units > 0) bytes = utf16_prefix_bytes(rest, *units);
      if (bytes && rest.front() == '{' &&
          (*bytes == rest.size() || rest[*bytes] == '|' ||
           (rest[*bytes] >= '0' && rest[*bytes] <= '9'))) {
        parse_part(rest.substr(0, *bytes), tracking, messages);
        pos = bar + 1 + *bytes;
        if (pos < frame.size() && frame[pos] == '|') ++pos;
        if (pos >= frame.size()) break;
        continue;
      }
    }
    parse_part(part, tracking, messages);
    if (bar == std::string_view::npos) break;
    pos = bar + 1;
  }
  return {std::move(tracking), std::move(messages)};
}

void apply_message(AppState& state, DxTradeMessage message) {
  auto events = into_broker_events(std::move(message));
  for (auto& event : events) state.apply(std::move(event));
}

std::string upgrade_url(const std::string& base) {
  std::string url = base;
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = url.find(from, at)) != std::string::npos) {
      url.replace(at, from.size(), to);
      at += to.size();
    }
  };
  replace_all("https://", "wss://");
  replace_all("http://", "ws://");
  url +=
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false";
  return url;
}

std::string host_header(const std::string& base) {
  std::string_view rest = base;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  return std::string(rest.substr(0, rest.find('/')));
}

std::string user_settings_json(const std::map<std::string, std::string>& settings) {
  Json inner = Json::object();
  for (const auto& [key, value] : settings) inner[key] = value;
  Json message = Json::object();
  message["body"] = Json{{"settings", std::move(inner)}};
  message["type"] = "SAVE_USER_SETTINGS";
  // nlohmann::json keeps members sorted, which is the order the platform's
  // front end writes them in.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace quorell::dxtrade
