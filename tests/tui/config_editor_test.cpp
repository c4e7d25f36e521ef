// The configuration editor: filling it, its keys and Tab order, saving to a
// real file and the test's own session keyring, and the popup drawn as a
// whole screen in the toolkit's in-memory buffer.
#include "config_editor.hpp"

#include <gtest/gtest.h>
#include <keyutils.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <term/buffer.hpp>
#include <term/width.hpp>
#include <vector>

#include "app.hpp"
#include "credentials.hpp"
#include "diagnostics.hpp"
#include "fake_broker.hpp"
#include "test_support.hpp"

namespace quorell::tui {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string instead of an
// error, so a check that text is absent also passes on a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

term::KeyEvent press(term::KeyCode code, term::Modifiers modifiers = term::NONE) {
  return term::KeyEvent{code, modifiers, term::KeyKind::Press};
}

term::KeyEvent ch(char32_t c) { return press(term::KeyCode::character(c)); }

// Sends one key press per code point to the open popup, so é arrives as one key and not as two
// UTF-8 bytes. The focused field decides what happens to each key, and the popup's answers are
// ignored.
void type(App& app, std::u32string_view text) {
  for (char32_t c : text) app.popup.key(app, ch(c));
}

// Baseline for the tests. Several of them compare a whole Config against a fresh copy of this one,
// so a value added here also becomes part of what they expect to be saved.
Config dxtrade_config() {
  Config config;
  config.broker.settings_of<DxTradeSettings>().base_url = "https://dx.example";
  config.hotkeys = default_hotkeys();
  return config;
}

// A fresh editor over a configuration file in its own directory, with an
// empty session keyring and no debug log.
class ConfigEditorTest : public ::testing::Test {
 protected:
  // The keyring and the debug log outlive a single test, unlike the fixture's members, so both are
  // reset before the editor is built: from_config reads the stored credentials at that moment.
  void SetUp() override {
    ASSERT_EQ(keyctl_clear(KEY_SPEC_SESSION_KEYRING), 0);
    close_debug_log();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::test_home()) / "editor-tests" / info->name();
    // Drops what an earlier run left behind. Tests that expect no saved file check that path_ does
    // not exist, and a leftover would fail them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "loaded.toml";
    open_editor(dxtrade_config());
  }
  // Closes a log that a test opened by saving a debug log path, so that it does not stay open into
  // the next test.
  void TearDown() override { close_debug_log(); }

  // Replaces the configuration, the target path and the popup together, which lets a test start
  // over halfway. The editor is built from app_.config because the parameter has already been
  // moved from.
  void open_editor(Config config) {
    app_.config = std::move(config);
    app_.config_path = path_.string();
    app_.popup.open(ConfigEditor::from_config(app_.config));
  }

  // The open editor; the test fails when none is open.
  ConfigEditor& editor() {
    // Looked up again on each call, because a key may close or replace the popup between two
    // calls. A reference kept across such a key could dangle.
    ConfigEditor* open = app_.popup.as<ConfigEditor>();
    if (open == nullptr) throw std::logic_error("no configuration editor is open");
    return *open;
  }

  // Parses the file back, so comparisons cover both writing and reading. On a parse error the test
  // is marked failed but goes on with a default Config.
  Config saved_file() {
    auto parsed = Config::parse(read_file(path_));
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : Config{};
  }

  fs::path dir_;
  // Only a path at first: SetUp creates the directory but not the file, so its existence shows
  // that a save reached the disk.
  fs::path path_;
  App app_;
};

// Fills the settings of both brokers at once. The URL must still show while IBKR is the chosen
// broker, because the editor holds the fields of both and hides the ones not in use.
TEST_F(ConfigEditorTest, FilledFromConfigurationAndKeyring) {
  // Stored before from_config runs, since the username and password come from the keyring and not
  // from the Config.
  ASSERT_TRUE(save_credentials("trader", "pw").has_value());
  Config config = dxtrade_config();
  config.broker.choose(BrokerType::Ibkr);
  config.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:4001";
  config.broker.settings_of<IbkrSettings>().client_id = -15;
  config.account.id = "U7";
  config.account.allow_live = true;
  config.tui.debug_log = "~/d.log";
  const ConfigEditor editor = ConfigEditor::from_config(config);
  EXPECT_EQ(editor.broker, BrokerType::Ibkr);
  EXPECT_EQ(editor.url.text(), "https://dx.example");
  EXPECT_EQ(editor.username.text(), "trader");
  EXPECT_EQ(editor.password.text(), "pw");
  EXPECT_EQ(editor.gateway.text(), "127.0.0.1:4001");
  EXPECT_EQ(editor.client_id.text(), "-15");
  EXPECT_EQ(editor.account.text(), "U7");
  EXPECT_TRUE(editor.allow_live);
  EXPECT_EQ(editor.debug_log.text(), "~/d.log");
  EXPECT_EQ(editor.error, "");
  EXPECT_EQ(editor.field, 0);

  // Absent values and an unreadable store give empty texts, without a message.
  ASSERT_EQ(keyctl_clear(KEY_SPEC_SESSION_KEYRING), 0);
  const ConfigEditor empty = ConfigEditor::from_config(dxtrade_config());
  EXPECT_EQ(empty.username.text(), "");
  EXPECT_EQ(empty.password.text(), "");
  EXPECT_EQ(empty.gateway.text(), "");
  EXPECT_EQ(empty.client_id.text(), "");
  EXPECT_EQ(empty.account.text(), "");
  EXPECT_EQ(empty.debug_log.text(), "");
  EXPECT_EQ(empty.error, "");
}

// Fields are numbered 0 broker, 1 URL, 2 username, 3 password, 4 gateway, 5 client ID, 6 account,
// 7 allow live, 8 debug log. Fields 1 to 3 belong to dxTrade and 4 and 5 to IBKR, so Tab goes from
// 3 to 6 with dxTrade and from 0 to 4 with IBKR. The order wraps between 8 and 0.
TEST_F(ConfigEditorTest, TabOrderSkipsTheOtherBrokersFields) {
  struct Case {
    int from;
    BrokerType broker;
    int tab;
    int shift_tab;
  };
  const BrokerType DX = BrokerType::DxTrade;
  const BrokerType IB = BrokerType::Ibkr;
  // Each row gives the starting field, the broker, and the field expected after Tab and after
  // Shift+Tab. For example, {6, IB, 7, 5} steps back to the client ID, where the dxTrade row for 6
  // steps back to the password at 3.
  const Case cases[] = {
      {0, DX, 1, 8}, {0, IB, 4, 8}, {1, DX, 2, 0}, {2, DX, 3, 1}, {3, DX, 6, 2},
      {4, IB, 5, 0}, {5, IB, 6, 4}, {6, DX, 7, 3}, {6, IB, 7, 5}, {7, DX, 8, 6},
      {7, IB, 8, 6}, {8, DX, 0, 7}, {8, IB, 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.from << " ibkr " << (c.broker == IB));
    // Shift+Tab is tried in two forms, as Tab with the shift modifier and as BackTab, because
    // terminals and input layers differ in how they report it. Both must move backwards.
    for (const auto& [key, expected] :
         {std::pair{press(term::Key::Tab), c.tab},
          std::pair{press(term::Key::Tab, term::SHIFT), c.shift_tab},
          std::pair{press(term::Key::BackTab, term::SHIFT), c.shift_tab}}) {
      // Set again for each key, since the key before it moved the focus and cleared the error.
      editor().broker = c.broker;
      editor().field = c.from;
      editor().error = "Gateway address is required";
      app_.popup.key(app_, key);
      EXPECT_EQ(editor().field, expected) << term::describe(key);
      EXPECT_EQ(editor().error, "");
    }
  }
}

TEST_F(ConfigEditorTest, TypingFollowsTheFocusedField) {
  struct Case {
    const char* name;
    int field;
    std::u32string typed;
    // Pointer to the member whose text is checked, so one loop can cover different fields of the
    // editor.
    term::TextField ConfigEditor::*text;
    std::string expected;
  };
  // The URL case starts from the filled-in address, so the typed text lands at its end. In the
  // client ID case the letter, the blank and the minus after the digits are dropped, and "12a 3-"
  // leaves "123". The password keeps its outer blanks.
  const Case cases[] = {
      {"url takes blanks and anything", 1, U"a b/é", &ConfigEditor::url, "https://dx.examplea b/é"},
      {"client id takes digits only", 5, U"12a 3-", &ConfigEditor::client_id, "123"},
      {"password as typed", 3, U" p@ss ", &ConfigEditor::password, " p@ss "},
      {"debug log", 8, U"~/x.log", &ConfigEditor::debug_log, "~/x.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new editor for each case, so text typed in one case cannot show up in the next.
    open_editor(dxtrade_config());
    editor().field = c.field;
    type(app_, c.typed);
    EXPECT_EQ((editor().*c.text).text(), c.expected);
  }
}

// The three characters take one, two and three bytes in UTF-8. Removing a single byte would leave
// a broken sequence, so each Backspace must take a whole character.
TEST_F(ConfigEditorTest, BackspaceRemovesWholeCharacters) {
  editor().field = 6;
  type(app_, U"Aé✓");
  app_.popup.key(app_, press(term::Key::Backspace));
  EXPECT_EQ(editor().account.text(), "Aé");
  app_.popup.key(app_, press(term::Key::Backspace));
  app_.popup.key(app_, press(term::Key::Backspace));
  // The account is already empty here: the earlier presses removed ✓, é and A. One more must do
  // nothing.
  app_.popup.key(app_, press(term::Key::Backspace));
  EXPECT_EQ(editor().account.text(), "");
}

// Both toggles have two choices, so Left and Right each switch to the other one, as the blank
// does. Other keys must leave them as they are.
TEST_F(ConfigEditorTest, TogglesAnswerBlankAndArrowsOnly) {
  struct Case {
    const char* name;
    int field;
    term::KeyEvent key;
    BrokerType broker;
    bool allow_live;
  };
  const Case cases[] = {
      {"blank on broker", 0, ch(U' '), BrokerType::Ibkr, false},
      {"left on broker", 0, press(term::Key::Left), BrokerType::Ibkr, false},
      {"letter on broker", 0, ch(U'x'), BrokerType::DxTrade, false},
      {"backspace on broker", 0, press(term::Key::Backspace), BrokerType::DxTrade, false},
      {"blank on allow live", 7, ch(U' '), BrokerType::DxTrade, true},
      {"right on allow live", 7, press(term::Key::Right), BrokerType::DxTrade, true},
      {"letter on allow live", 7, ch(U'y'), BrokerType::DxTrade, false},
      {"right on a text field", 1, press(term::Key::Right), BrokerType::DxTrade, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_editor(dxtrade_config());
    editor().field = c.field;
    app_.popup.key(app_, c.key);
    // Both toggles and two text fields are checked whatever the key was, so a key that acts on a
    // field without the focus is noticed.
    EXPECT_EQ(editor().broker, c.broker);
    EXPECT_EQ(editor().allow_live, c.allow_live);
    EXPECT_EQ(editor().url.text(), "https://dx.example");
    EXPECT_EQ(editor().account.text(), "");
  }
}

// An accepted text is one optional sign followed by decimal digits, within the 32-bit range.
// Anything else becomes no client ID, and the save still goes through without an error.
TEST_F(ConfigEditorTest, ClientIdTextBecomesANumberOrNothing) {
  struct Case {
    std::string text;
    std::optional<int32_t> client_id;
  };
  // The limits sit next to each other: 2147483647 is kept, while 2147483648 is one too large and
  // gives nothing instead of being clamped or wrapped. Leading zeros are plain decimal, so "007"
  // is 7.
  const Case cases[] = {
      {"+42", 42},
      {"007", 7},
      {"-2147483648", -2147483648LL},
      {"2147483647", 2147483647},
      {"2147483648", {}},
      {"99999999999", {}},
      {"", {}},
      {"+", {}},
      {"--5", {}},
      {"+-5", {}},
      {"4 2", {}},
      {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_client_id(c.text), c.client_id);
    open_editor(dxtrade_config());
    editor().broker = BrokerType::Ibkr;
    // The gateway is required for IBKR. Left empty, it would stop the save before the client ID
    // mattered.
    editor().gateway.set_text("127.0.0.1:4002");
    // set_text puts the text in directly. Typed keys would be filtered, and a case such as "0x10"
    // would not reach the parser as written.
    editor().client_id.set_text(c.text);
    // Saved, so the editor closed.
    ASSERT_EQ(app_.popup.key(app_, press(term::Key::Enter)), PopupKey::Close);
    EXPECT_EQ(app_.config.broker.settings_of<IbkrSettings>().client_id, c.client_id);
    EXPECT_EQ(saved_file().broker.settings_of<IbkrSettings>().client_id, c.client_id);
  }
}

// In each case the other broker's address is filled in, which must not satisfy the check. An
// address made only of blanks or tabs counts as missing.
TEST_F(ConfigEditorTest, RequiredFieldsStopTheSave) {
  struct Case {
    BrokerType broker;
    std::string url;
    std::string gateway;
    std::string error;
  };
  const Case cases[] = {
      {BrokerType::Ibkr, "https://dx.example", "   ", "Gateway address is required"},
      {BrokerType::DxTrade, " \t ", "127.0.0.1:4002", "URL is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    open_editor(dxtrade_config());
    const Config before = app_.config;
    editor().broker = c.broker;
    editor().url.set_text(c.url);
    editor().gateway.set_text(c.gateway);
    // Username and account are changed as well, so a save that stored some parts before noticing
    // the missing address would show in the checks below.
    editor().username.set_text("someone");
    editor().account.set_text("A1");
    app_.popup.key(app_, press(term::Key::Enter));
    EXPECT_EQ(editor().error, c.error);
    EXPECT_TRUE(app_.popup.is<ConfigEditor>());
    EXPECT_EQ(app_.config, before);
    EXPECT_FALSE(fs::exists(path_));
    // The keyring was cleared in SetUp, so finding credentials here would mean that the refused
    // save had stored them.
    EXPECT_FALSE(load_credentials().has_value());
  }
}

// With IBKR chosen, the username and password texts are ignored on save, even when they differ
// from what is stored.
TEST_F(ConfigEditorTest, SavingIbkrLeavesTheKeyringAlone) {
  ASSERT_TRUE(save_credentials("stored-user", "stored-pw").has_value());
  // Opened again because the editor from SetUp was built before these credentials were stored.
  open_editor(dxtrade_config());
  editor().username.set_text("typed-user");
  editor().password.set_text("typed-pw");
  editor().broker = BrokerType::Ibkr;
  // The blanks around the address and the account are trimmed on save, as the expected values
  // show.
  editor().gateway.set_text("  10.1.1.1:4001 ");
  editor().client_id.set_text("+42");
  editor().account.set_text(" DU123 ");
  editor().allow_live = true;
  EXPECT_EQ(app_.popup.key(app_, press(term::Key::Enter)), PopupKey::Close);

  EXPECT_FALSE(app_.popup.is_open());
  // No broker handle is set in this test, so the message does not ask for a reconnect.
  EXPECT_EQ(app_.status_message, "Config saved");
  Config expected = dxtrade_config();
  expected.broker.choose(BrokerType::Ibkr);
  // Saving for IBKR also empties the dxTrade address, although the editor still held it. Switching
  // back later means entering the URL again.
  expected.broker.settings_of<DxTradeSettings>().base_url = "";
  expected.broker.settings_of<IbkrSettings>().gateway_address = "10.1.1.1:4001";
  expected.broker.settings_of<IbkrSettings>().client_id = 42;
  expected.account.id = "DU123";
  expected.account.allow_live = true;
  EXPECT_EQ(app_.config, expected);
  EXPECT_EQ(saved_file(), expected);
  auto credentials = load_credentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->username, "stored-user");
  EXPECT_EQ(credentials->password, "stored-pw");
}

// The opposite switch: the IBKR gateway and client ID are cleared on save, and a blank account
// removes the old one.
TEST_F(ConfigEditorTest, SavingDxtradeStoresCredentialsEvenWhenEmpty) {
  Config ibkr = dxtrade_config();
  ibkr.broker.choose(BrokerType::Ibkr);
  ibkr.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:4002";
  ibkr.broker.settings_of<IbkrSettings>().client_id = 9;
  ibkr.account.id = "OLD";
  open_editor(ibkr);
  editor().broker = BrokerType::DxTrade;
  editor().url.set_text(" https://new.example ");
  // An empty username is a value to store, not a reason to skip the keyring, so load_credentials
  // must find an entry afterwards.
  editor().username.set_text("");
  // Unlike the URL and the account, the password is stored exactly as typed, because blanks can be
  // part of it.
  editor().password.set_text(" secret ");
  editor().account.set_text("  ");
  // A connected broker still runs on the old settings, which is why the message gains the hint to
  // reconnect.
  app_.handle = std::make_shared<quorell::testing::FakeBroker>();
  EXPECT_EQ(app_.popup.key(app_, press(term::Key::Enter)), PopupKey::Close);

  EXPECT_FALSE(app_.popup.is_open());
  EXPECT_EQ(app_.status_message, "Config saved — reconnect to apply");
  // Starts from the plain dxTrade configuration, so the comparison fails if the gateway, client ID
  // 9 or the account "OLD" survives the save.
  Config expected = dxtrade_config();
  expected.broker.settings_of<DxTradeSettings>().base_url = "https://new.example";
  EXPECT_EQ(app_.config, expected);
  EXPECT_EQ(saved_file(), expected);
  auto credentials = load_credentials();
  ASSERT_TRUE(credentials.has_value());
  EXPECT_EQ(credentials->username, "");
  EXPECT_EQ(credentials->password, " secret ");
  // The password is never written to the file.
  EXPECT_EQ(read_file(path_).find("secret"), std::string::npos);
}

TEST_F(ConfigEditorTest, SaveWritesTheLoadedFileNotTheDefaultOne) {
  auto default_path = default_config_path();
  ASSERT_TRUE(default_path.has_value());
  // Removed first so that the last check can only find a file written by this save. Removing a
  // file that does not exist is not an error.
  fs::remove(*default_path);
  app_.popup.key(app_, press(term::Key::Enter));
  EXPECT_EQ(app_.status_message, "Config saved");
  EXPECT_EQ(saved_file(), dxtrade_config());
  EXPECT_FALSE(fs::exists(*default_path));
}

// Shows the order of a dxTrade save: the keyring comes first, then the configuration in memory,
// then the file. A failure leaves the later steps undone but does not take back the earlier ones.
TEST_F(ConfigEditorTest, FailuresKeepTheEditorOpen) {
  // A plain file where the configuration's directory should be.
  std::ofstream(dir_ / "blocker") << "x";
  app_.config_path = (dir_ / "blocker" / "config.toml").string();
  editor().account.set_text("NEW");
  app_.popup.key(app_, press(term::Key::Enter));
  EXPECT_EQ(editor().error, "Save error: config error: Failed to create config directory " +
                                (dir_ / "blocker").string() + ": Not a directory");
  EXPECT_TRUE(app_.popup.is<ConfigEditor>());
  // The in-memory configuration keeps what was entered.
  EXPECT_EQ(app_.config.account.id, "NEW");

  // The kernel refuses a user name beyond its payload limit.
  open_editor(dxtrade_config());
  // Linux limits a user key's payload to 32767 bytes, so 40000 bytes are refused with "Invalid
  // argument".
  editor().username.set_text(std::string(40000, 'u'));
  editor().account.set_text("NEW");
  app_.popup.key(app_, press(term::Key::Enter));
  EXPECT_EQ(editor().error,
            "Keyring error: config error: Failed to save username to keyring: Invalid argument");
  EXPECT_TRUE(app_.popup.is<ConfigEditor>());
  // The keyring failed before the configuration was touched, so the account "NEW" did not reach
  // it, unlike in the file failure above.
  EXPECT_EQ(app_.config, dxtrade_config());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ConfigEditorTest, DebugLogFieldOpensOrDropsTheLog) {
  // The "logs" directory does not exist yet. Opening the log has to create it, or the read at the
  // end would find nothing.
  const fs::path log = dir_ / "logs" / "debug.log";
  editor().debug_log.set_text(" " + log.string() + " ");
  app_.popup.key(app_, press(term::Key::Enter));
  EXPECT_EQ(app_.config.tui.debug_log, log.string());
  EXPECT_EQ(saved_file().tui.debug_log, log.string());
  EXPECT_TRUE(debug_log_open());
  debug_line("first\n");

  open_editor(app_.config);
  editor().debug_log.set_text("");
  app_.popup.key(app_, press(term::Key::Enter));
  // An empty text is stored as no value, and the key is left out of the file instead of being
  // written as an empty string.
  EXPECT_EQ(app_.config.tui.debug_log, std::nullopt);
  EXPECT_EQ(read_file(path_).find("debug_log"), std::string::npos);
  // The open log stays open.
  debug_line("second\n");
  // Read while the log is still open, so each line must have reached the file without waiting for
  // the log to be closed.
  EXPECT_EQ(read_file(log), "first\nsecond\n");
}

TEST_F(ConfigEditorTest, EscapeClosesWithoutSaving) {
  editor().account.set_text("typed");
  app_.popup.key(app_, press(term::Key::Esc));
  EXPECT_FALSE(app_.popup.is_open());
  EXPECT_EQ(app_.config, dxtrade_config());
  EXPECT_FALSE(fs::exists(path_));
  // Opening it again (Esc on the main screen) rebuilds it from the
  // configuration: the unsaved text is gone.
  EXPECT_EQ(handle_key(app_, press(term::Key::Esc)), KeyOutcome::Continue);
  // editor() throws when no editor is open, so this line also shows that Esc on the main screen
  // opened one.
  EXPECT_EQ(editor().account.text(), "");
}

// --- Drawing ---------------------------------------------------------------

// An 80x24 screen with the popup rows placed at (x, y); everything else blank.
std::vector<std::string> screen_with(const std::vector<std::string>& rows, size_t x, size_t y,
                                     size_t width = 80, size_t height = 24) {
  std::vector<std::string> screen(height, std::string(width, ' '));
  for (size_t i = 0; i < rows.size(); ++i) {
    // Measured in screen cells, not bytes: a border character such as │ takes three bytes but one
    // cell.
    const size_t cells = term::display_width(rows[i]);
    // Each row must fit, with x plus its cells no more than width. The subtraction is unsigned,
    // and a wider row would ask for a huge string.
    screen[y + i] = std::string(x, ' ') + rows[i] + std::string(width - x - cells, ' ');
  }
  return screen;
}

// Pads by screen cells and returns text that is already wide enough uncut, so a row that is too
// long shows up as a mismatch.
std::string pad(std::string text, size_t cells) {
  const size_t width = term::display_width(text);
  if (width < cells) text.append(cells - width, ' ');
  return text;
}

// One inner row of the 66-wide popup: the text padded to the 64 inner cells.
std::string row(const std::string& text) { return "│" + pad(text, 64) + "│"; }

std::string border_top(const std::string& title) {
  std::string top = "┌" + title;
  // The title counts towards the 64 inner cells: " Configuration " takes 15, which leaves 49 line
  // characters.
  for (size_t i = term::display_width(title); i < 64; ++i) top += "─";
  return top + "┐";
}

std::string border_bottom() {
  std::string bottom = "└";
  for (int i = 0; i < 64; ++i) bottom += "─";
  return bottom + "┘";
}

TEST_F(ConfigEditorTest, DxtradePopupScreen) {
  // The password has three characters but five UTF-8 bytes, and the popup shows five stars: one
  // for each byte.
  ASSERT_TRUE(save_credentials("trader", "pw✓").has_value());
  open_editor(dxtrade_config());
  editor().field = 1;
  term::Buffer buf(term::Rect{0, 0, 80, 24});
  app_.popup.draw(buf, buf.area(), app_);
  // A label takes 12 cells and a value 42, which leaves 10 of the 64 for the hint. "  optional"
  // just fits.
  const std::vector<std::string> popup = {
      border_top(" Configuration "),
      row(""),
      row("  Broker     dxTrade  |  IBKR    ←→/Space:toggle"),
      row("  URL       https://dx.example▌"),
      row("  Username  " + pad("trader", 42)),
      row("  Password  " + pad("*****", 42)),
      row(""),
      row("  Account   " + pad("", 42) + "  optional"),
      row("  Allow live No   |  Yes "),
      // The hint does not fit the 64 inner cells and is cut.
      row("  Debug log " + pad("", 42) + "  empty = "),
      row(""),
      row("  Tab:next field   Enter:save   Esc:cancel"),
      row(""),
      row(""),
      row(""),
      border_bottom(),
  };
  // The popup is 66 by 16 and centred: (80 - 66) / 2 = 7 columns from the left and (24 - 16) / 2 =
  // 4 rows from the top.
  EXPECT_EQ(term::buffer_lines(buf), screen_with(popup, 7, 4));

  // Row 6 (Broker): the chosen broker black on cyan, the other dark grey
  // while the row has no focus; the focused value black on white.
  const term::Cell& dx = buf.at(8 + 13, 6);
  EXPECT_EQ(dx.symbol, "d");
  EXPECT_EQ(dx.fg, term::Color::Black);
  EXPECT_EQ(dx.bg, term::Color::Cyan);
  EXPECT_TRUE(dx.bold);
  const term::Cell& ib = buf.at(8 + 25, 6);
  EXPECT_EQ(ib.symbol, "I");
  EXPECT_EQ(ib.fg, term::Color::DarkGray);
  EXPECT_EQ(buf.at(8 + 2, 6).fg, term::Color::Gray);
  const term::Cell& url = buf.at(8 + 12, 7);
  EXPECT_EQ(url.symbol, "h");
  EXPECT_EQ(url.fg, term::Color::Black);
  EXPECT_EQ(url.bg, term::Color::White);
  EXPECT_TRUE(url.bold);
  EXPECT_EQ(buf.at(8 + 12, 8).fg, term::Color::White);
  EXPECT_EQ(buf.at(8 + 12, 8).bg, term::Color::Reset);
}

TEST_F(ConfigEditorTest, IbkrPopupScreenWithError) {
  Config config = dxtrade_config();
  config.broker.choose(BrokerType::Ibkr);
  config.broker.settings_of<IbkrSettings>().client_id = 7;
  config.account.allow_live = true;
  open_editor(config);
  editor().field = 0;
  app_.popup.key(app_, press(term::Key::Enter));
  ASSERT_EQ(editor().error, "Gateway address is required");
  // Set directly because moving with Tab would clear the error that this screen has to show.
  editor().field = 7;
  // A screen narrower than the popup: the popup takes the whole width.
  term::Buffer buf(term::Rect{0, 0, 60, 16});
  app_.popup.draw(buf, buf.area(), app_);
  auto inner = [](const std::string& text) { return "│" + pad(text, 58) + "│"; };
  std::string top = "┌ Configuration ";
  for (int i = 15; i < 58; ++i) top += "─";
  std::string bottom = "└";
  for (int i = 0; i < 58; ++i) bottom += "─";
  // With 58 inner cells only 4 remain after label and value, so the hints shrink to "  op" and "
  // em". IBKR has one field fewer than dxTrade, and a blank row fills the gap so that Account
  // keeps its place. The error replaces the line of key hints.
  const std::vector<std::string> expected = {
      top + "┐",
      inner(""),
      inner("  Broker     dxTrade  |  IBKR    ←→/Space:toggle"),
      inner("  Gateway   " + pad("", 42)),
      inner("  Client ID " + pad("7", 42)),
      inner(""),
      inner(""),
      inner("  Account   " + pad("", 42) + "  op"),
      inner("  Allow live No   |  Yes "),
      inner("  Debug log " + pad("", 42) + "  em"),
      inner(""),
      inner("  Gateway address is required"),
      inner(""),
      inner(""),
      inner(""),
      bottom + "┘",
  };
  EXPECT_EQ(term::buffer_lines(buf), expected);
  // Allow live has focus: Yes is chosen, No is white rather than dark grey.
  EXPECT_EQ(buf.at(1 + 12 + 1, 8).symbol, "N");
  EXPECT_EQ(buf.at(1 + 12 + 1, 8).fg, term::Color::White);
  // One cell for the border, 20 to the start of the choice and one for the blank inside it.
  EXPECT_EQ(buf.at(1 + 20 + 1, 8).symbol, "Y");
  EXPECT_EQ(buf.at(1 + 20 + 1, 8).bg, term::Color::Cyan);
  // The error line is white and bold.
  EXPECT_EQ(buf.at(1 + 2, 11).fg, term::Color::White);
  EXPECT_TRUE(buf.at(1 + 2, 11).bold);
}

}  // namespace
}  // namespace quorell::tui
