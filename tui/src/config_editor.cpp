// The configuration editor popup: filling it from the configuration, its keys,
// saving to the configuration file and the credential store, and drawing.
// User-interface thread only.
#include "config_editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <term/layout.hpp>
#include <term/text_field.hpp>
#include <term/widgets.hpp>
#include <term/width.hpp>
#include <utility>

#include "app.hpp"
#include "credentials.hpp"
#include "diagnostics.hpp"
#include "render.hpp"

namespace quorell::tui {
namespace {

// Lets the user edit the configuration in a popup. from_config copies the configuration and the
// stored login into an editor record, key changes that record, and draw paints it without changing
// it. Typed values stay in the record until Enter, when save checks the address the chosen broker
// needs, stores the login for DXtrade, updates app.config and writes the file. The field numbers
// below are the values of editor.field and tie together focus, key handling, Tab order and
// drawing. Which rows stand between Broker and Account depends on the chosen broker.
constexpr int FIELD_BROKER = 0;
constexpr int FIELD_URL = 1;
constexpr int FIELD_USERNAME = 2;
constexpr int FIELD_PASSWORD = 3;
constexpr int FIELD_GATEWAY = 4;
constexpr int FIELD_CLIENT_ID = 5;
constexpr int FIELD_ACCOUNT = 6;
constexpr int FIELD_ALLOW_LIVE = 7;
constexpr int FIELD_DEBUG_LOG = 8;

// Columns a value fills when its row has no focus. With a 12-column label and the 10-column "
// optional" note this makes 64, the width left inside the borders of a 66-column popup.
constexpr std::size_t VALUE_WIDTH = 42;

// The settings rows of each broker kind, in Tab order. The popup keeps room
// for the longest list.
constexpr int DXTRADE_FIELDS[] = {FIELD_URL, FIELD_USERNAME, FIELD_PASSWORD};
constexpr int IBKR_FIELDS[] = {FIELD_GATEWAY, FIELD_CLIENT_ID};
// Must be at least the length of the longest list above, because draw fills shorter lists up to
// this number with blank lines.
constexpr std::size_t SETTINGS_ROWS = 3;

// The spans point into the constant arrays above, so they stay valid after the return. The switch
// has no default, which lets the compiler warn when a broker kind is added without a case.
std::span<const int> broker_fields(BrokerType broker) {
  switch (broker) {
    case BrokerType::DxTrade:
      return DXTRADE_FIELDS;
    case BrokerType::Ibkr:
      return IBKR_FIELDS;
  }
  std::abort();  // not a BrokerType
}

// The kind whose settings row `field` is, with the row's place in its list.
std::optional<std::pair<BrokerType, std::size_t>> settings_row(int field) {
  // Searches the lists of all kinds, not just the chosen one, and the first match wins, so a field
  // number should stand in one list only. FIELD_PASSWORD gives DxTrade with place 2; Broker,
  // Account, Allow live and Debug log are in no list and give nullopt.
  for (std::size_t k = 0; k < BROKER_KIND_COUNT; ++k) {
    const BrokerType type = broker_kind_at(k).type;
    const std::span<const int> fields = broker_fields(type);
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == field) return std::pair{type, i};
  }
  return std::nullopt;
}

// The text a field edits; nullptr for the two toggles.
term::TextField* field_text(ConfigEditor& editor, int field) {
  // The pointer leads into the editor passed in and is valid only as long as that record. A new
  // text field needs a case here, or typing and Backspace do nothing on it.
  switch (field) {
    case FIELD_URL:
      return &editor.url;
    case FIELD_USERNAME:
      return &editor.username;
    case FIELD_PASSWORD:
      return &editor.password;
    case FIELD_GATEWAY:
      return &editor.gateway;
    case FIELD_CLIENT_ID:
      return &editor.client_id;
    case FIELD_ACCOUNT:
      return &editor.account;
    case FIELD_DEBUG_LOG:
      return &editor.debug_log;
    default:
      return nullptr;
  }
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  // Blank or empty text ends here, so the length below is computed only from real positions: for "
  // ab " first is 1 and last is 2, which gives length 2.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(BLANKS);
  return std::string(text.substr(first, last - first + 1));
}

void character_key(ConfigEditor& editor, char32_t c) {
  // The two toggle rows have no text, so Space flips them and other characters are dropped.
  if (editor.field == FIELD_BROKER || editor.field == FIELD_ALLOW_LIVE) {
    if (c == U' ') toggle_cfg_field(editor);
    return;
  }
  // Only digits can be typed, so a minus sign can be in this field only when from_config filled it
  // from a negative id.
  if (editor.field == FIELD_CLIENT_ID && (c < U'0' || c > U'9')) return;
  if (term::TextField* text = field_text(editor, editor.field)) text->insert(c);
}

void backspace_key(ConfigEditor& editor) {
  if (term::TextField* text = field_text(editor, editor.field)) text->erase_before();
}

// The choice pair of a toggle row: the chosen side black on cyan and bold,
// the other white while the row has focus and dark grey otherwise.
term::Style choice_style(bool chosen, bool focused) {
  if (chosen) return term::fg(term::Color::Black).with_bg(term::Color::Cyan).with_bold();
  return term::fg(focused ? term::Color::White : term::Color::DarkGray);
}

term::Span label(std::string_view text) {
  return term::Span(std::string(text), term::fg(term::Color::Gray));
}

// The password as drawn: one star per byte, the cursor where it is.
term::TextField stars(const term::TextField& password) {
  term::TextField shown(std::string(password.text().size(), '*'));
  // Relies on a new TextField having its cursor at the end: one step left for each byte after the
  // real cursor. For 8 bytes with the cursor at 5 that is 3 steps.
  for (std::size_t i = password.cursor(); i < password.text().size(); ++i) shown.move_left();
  return shown;
}

// Enter: whether everything was saved.
bool save(App& app, ConfigEditor& editor) {
  // Addresses, ids and the log path are trimmed, so a field holding only blanks counts as empty.
  // The user name and password are passed on exactly as typed, since a blank can be part of a
  // password.
  const std::string url = trimmed(editor.url.text());
  const std::string gateway = trimmed(editor.gateway.text());
  const std::string client_id = trimmed(editor.client_id.text());
  const std::string account = trimmed(editor.account.text());
  const std::string debug_log = trimmed(editor.debug_log.text());
  BrokerConfig& broker = app.config.broker;

  switch (editor.broker) {
    case BrokerType::Ibkr:
      // Checked before anything is changed, so a refused Enter leaves app.config as it was.
      if (gateway.empty()) {
        editor.error = "Gateway address is required";
        return false;
      }
      broker.choose(BrokerType::Ibkr);
      broker.settings_of<IbkrSettings>() = IbkrSettings{gateway, parse_client_id(client_id)};
      // The other broker's setting is emptied, as the DXtrade case does in turn, so an editor
      // opened later shows a blank URL row when the user switches back.
      broker.settings_of<DxTradeSettings>().base_url.clear();
      break;
    case BrokerType::DxTrade:
      if (url.empty()) {
        editor.error = "URL is required";
        return false;
      }
      // The login goes to the credential store before app.config is touched: when the store fails,
      // the configuration still names the previous broker and settings.
      if (auto saved = save_credentials(editor.username.text(), editor.password.text()); !saved) {
        editor.error = fmt::format(
            "{} error: {}",
            credential_store() == CredentialStore::SecretService ? "Secret service" : "Keyring",
            saved.error().display());
        return false;
      }
      broker.choose(BrokerType::DxTrade);
      broker.settings_of<DxTradeSettings>().base_url = url;
      broker.settings_of<IbkrSettings>() = IbkrSettings{};
      break;
  }

  // An empty field is saved as no account at all, not as an account with an empty name.
  app.config.account.id = account.empty() ? std::nullopt : std::optional<std::string>(account);
  app.config.account.allow_live = editor.allow_live;

  if (!debug_log.empty()) {
    app.config.tui.debug_log = debug_log;
    init_debug_log(debug_log);
  } else {
    // A log that is open stays open until the program ends.
    app.config.tui.debug_log.reset();
  }

  // The file the program loaded is the one the user edits; writing the
  // default path instead would leave a --config file unchanged and make the
  // saved settings vanish at the next start with the same command line.
  const std::optional<std::string> path =
      app.config_path.empty() ? std::nullopt : std::optional<std::string>(app.config_path);
  if (auto saved = Config::save(app.config, path); !saved) {
    editor.error = fmt::format("Save error: {}", saved.error().display());
    return false;
  }
  // An open session was made with the earlier settings and is not changed here, hence the hint to
  // reconnect.
  app.status_message = app.handle ? "Config saved — reconnect to apply" : "Config saved";
  return true;
}

}  // namespace

ConfigEditor ConfigEditor::from_config(const Config& config) {
  ConfigEditor editor;
  // The login is loaded whichever broker is configured, so it is already there if the user toggles
  // to DXtrade. Without a stored login both fields stay empty and the editor still opens.
  if (auto credentials = load_credentials()) {
    editor.username.set_text(std::move(credentials->username));
    editor.password.set_text(std::move(credentials->password));
  }
  const IbkrSettings& ibkr = config.broker.settings_of<IbkrSettings>();
  editor.broker = config.broker.type();
  editor.url.set_text(config.broker.settings_of<DxTradeSettings>().base_url);
  editor.gateway.set_text(ibkr.gateway_address.value_or(""));
  // A missing id becomes empty text, which parse_client_id turns back into no value on saving.
  editor.client_id.set_text(ibkr.client_id ? fmt::format("{}", *ibkr.client_id) : "");
  editor.account.set_text(config.account.id.value_or(""));
  editor.allow_live = config.account.allow_live;
  editor.debug_log.set_text(config.tui.debug_log.value_or(""));
  editor.error.clear();
  editor.field = FIELD_BROKER;
  return editor;
}

// Does nothing on a text row, which is why key can call it for Left and Right without checking the
// field.
void toggle_cfg_field(ConfigEditor& editor) {
  if (editor.field == FIELD_BROKER) {
    // Only the choice changes; texts typed for the other broker stay in the record and reappear
    // when the user toggles back.
    editor.broker = next_broker_type(editor.broker);
  } else if (editor.field == FIELD_ALLOW_LIVE) {
    editor.allow_live = !editor.allow_live;
  }
}

// Settings rows step through their own kind's list, the other rows through the fixed switches
// below. For DXtrade, Tab goes Broker, URL, Username, Password, Account, Allow live, Debug log and
// back to Broker; backwards is the exact reverse.
int next_config_field(int field, BrokerType broker, bool backwards) {
  const std::span<const int> chosen = broker_fields(broker);
  if (auto row = settings_row(field)) {
    const std::span<const int> fields = broker_fields(row->first);
    const std::size_t at = row->second;
    // The list's ends lead out of it. Backwards, URL (place 0) goes to Broker and Password (place
    // 2) to Username; forwards, Client ID (place 1 of 2) goes to Account.
    if (backwards) return at == 0 ? FIELD_BROKER : fields[at - 1];
    return at + 1 == fields.size() ? FIELD_ACCOUNT : fields[at + 1];
  }
  if (!backwards) {
    switch (field) {
      case FIELD_BROKER:
        // The test for an empty list is needed because front() on an empty span is undefined; a
        // broker kind without settings rows would go straight to Account.
        return chosen.empty() ? FIELD_ACCOUNT : chosen.front();
      case FIELD_ACCOUNT:
        return FIELD_ALLOW_LIVE;
      case FIELD_ALLOW_LIVE:
        return FIELD_DEBUG_LOG;
      default:
        return FIELD_BROKER;
    }
  }
  switch (field) {
    case FIELD_BROKER:
      return FIELD_DEBUG_LOG;
    case FIELD_ACCOUNT:
      return chosen.empty() ? FIELD_BROKER : chosen.back();
    case FIELD_ALLOW_LIVE:
      return FIELD_ACCOUNT;
    default:
      return FIELD_ALLOW_LIVE;
  }
}

// Accepts an optional sign and decimal digits that fit in 32 bits; anything else, such as "", "+",
// "1 2" or "2147483648", gives nullopt.
std::optional<int32_t> parse_client_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Catches numbers too long even for 64 bits, which from_chars reports as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t MAX_POSITIVE = std::numeric_limits<int32_t>::max();
  // The negative side reaches one further: "-2147483648" is accepted while "2147483648" is
  // refused.
  if (magnitude > MAX_POSITIVE + (negative ? 1 : 0)) return std::nullopt;
  // Negated in 64 bits, because 2147483648 does not fit in int32_t before its sign is applied.
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(value);
}

PopupKey ConfigEditor::key(App& app, const term::KeyEvent& key) {
  ConfigEditor& editor = *this;
  // A full copy to compare with at the end, so each case need not report whether it changed
  // anything; a letter pressed on a toggle row, for example, comes out as Ignored.
  const ConfigEditor before = editor;
  switch (key.code.key) {
    case term::Key::Char:
      character_key(editor, key.code.value);
      break;
    case term::Key::Backspace:
      backspace_key(editor);
      break;
    case term::Key::Left:
    case term::Key::Right:
      toggle_cfg_field(editor);
      break;
    case term::Key::Tab:
      editor.field =
          next_config_field(editor.field, editor.broker, (key.modifiers & term::SHIFT) != 0);
      // An error message stays while the user types and goes away when the focus moves.
      editor.error.clear();
      break;
    // Terminals send Shift+Tab as its own key (ESC [ Z), not as Tab with
    // Shift; without this, moving back through the fields would never work.
    case term::Key::BackTab:
      editor.field = next_config_field(editor.field, editor.broker, true);
      editor.error.clear();
      break;
    case term::Key::Enter:
      // A failed save keeps the popup open with the reason in editor.error, so the typed values
      // can be corrected.
      return save(app, editor) ? PopupKey::Close : PopupKey::Used;
    case term::Key::Esc:
      return PopupKey::Close;
    default:
      break;
  }
  return editor == before ? PopupKey::Ignored : PopupKey::Used;
}

term::Span render_config_editor(const term::TextField& value, int index, int focused) {
  if (index == focused) {
    return term::Span(value.with_cursor(),
                      term::fg(term::Color::Black).with_bg(term::Color::White).with_bold());
  }
  std::string padded = value.text();
  // Measured in screen columns, not bytes, so that text with multi-byte characters still lines up.
  const std::size_t width = term::display_width(padded);
  // A wider value is left uncut, and the test also keeps the unsigned subtraction from wrapping.
  // "abc" gets 39 spaces.
  if (width < VALUE_WIDTH) padded.append(VALUE_WIDTH - width, ' ');
  return term::Span(std::move(padded), term::fg(term::Color::White));
}

void ConfigEditor::draw(term::Buffer& buf, term::Rect area, const App&) const {
  const ConfigEditor& editor = *this;
  // 16 rows leave 14 inside the borders, and the code below always builds 11 lines. A narrower
  // screen shrinks the popup's width.
  const term::Rect popup = term::popup_rect(std::min<uint16_t>(area.width, 66), 16, area);
  term::Clear{}.render(popup, buf);

  const int focus = editor.field;
  const term::Style dark = term::fg(term::Color::DarkGray);
  auto value = [&](const term::TextField& text, int index) {
    return render_config_editor(text, index, focus);
  };

  std::vector<term::Line> lines;
  lines.emplace_back("");
  std::vector<term::Span> choice = {label("  Broker    ")};
  for (std::size_t k = 0; k < BROKER_KIND_COUNT; ++k) {
    const BrokerKind& kind = broker_kind_at(k);
    if (k > 0) choice.emplace_back(" | ", dark);
    choice.emplace_back(fmt::format(" {} ", kind.label),
                        choice_style(kind.type == editor.broker, focus == FIELD_BROKER));
  }
  choice.push_back(label("   ←→/Space:toggle"));
  lines.push_back(term::Line(std::move(choice)));
  const std::span<const int> fields = broker_fields(editor.broker);
  // Rows are drawn from the same list that Tab follows. A field added to a list without a case
  // here could take the focus but would not be drawn.
  for (int row : fields) {
    switch (row) {
      case FIELD_URL:
        lines.push_back(term::Line({label("  URL       "), value(editor.url, FIELD_URL)}));
        break;
      case FIELD_USERNAME:
        lines.push_back(
            term::Line({label("  Username  "), value(editor.username, FIELD_USERNAME)}));
        break;
      case FIELD_PASSWORD:
        // The password never reaches the screen: one star per byte.
        lines.push_back(
            term::Line({label("  Password  "), value(stars(editor.password), FIELD_PASSWORD)}));
        break;
      case FIELD_GATEWAY:
        lines.push_back(term::Line({label("  Gateway   "), value(editor.gateway, FIELD_GATEWAY)}));
        break;
      case FIELD_CLIENT_ID:
        lines.push_back(
            term::Line({label("  Client ID "), value(editor.client_id, FIELD_CLIENT_ID)}));
        break;
      default:
        break;
    }
  }
  // IBKR has two rows and gets one blank line, so Account and the rows below it do not jump when
  // the broker is toggled.
  for (std::size_t row = fields.size(); row < SETTINGS_ROWS; ++row) lines.emplace_back("");
  lines.emplace_back("");
  lines.push_back(term::Line({label("  Account   "), value(editor.account, FIELD_ACCOUNT),
                              term::Span("  optional", dark)}));
  lines.push_back(term::Line({
      label("  Allow live"),
      term::Span(" No  ", choice_style(!editor.allow_live, focus == FIELD_ALLOW_LIVE)),
      term::Span(" | ", dark),
      term::Span(" Yes ", choice_style(editor.allow_live, focus == FIELD_ALLOW_LIVE)),
  }));
  lines.push_back(term::Line({label("  Debug log "), value(editor.debug_log, FIELD_DEBUG_LOG),
                              term::Span("  empty = off", dark)}));
  lines.emplace_back("");
  // The error takes the place of the key hints on the last line, so the layout keeps its height.
  if (!editor.error.empty()) {
    lines.push_back(term::Line(
        {term::Span(fmt::format("  {}", editor.error), term::fg(term::Color::White).with_bold())}));
  } else {
    lines.push_back(term::Line({label("  Tab:next field   Enter:save   Esc:cancel")}));
  }

  // cppcheck-suppress accessMoved ; lines is moved once, into the paragraph
  term::Paragraph(std::move(lines))
      .block(term::Block::bordered().title(term::Line(" Configuration ")))
      .render(popup, buf);
}

}  // namespace quorell::tui
