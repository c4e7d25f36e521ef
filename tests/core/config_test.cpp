// Reading and writing the configuration file: defaults, failure messages,
// the written text and its key order, credentials kept out of the file, and
// the atomic replacement of the file on disk.
#include "config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "config_text.hpp"
#include "test_support.hpp"

namespace quorell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each byte as it is on disk, so comparisons see newlines and control characters
// unchanged. A file that cannot be opened gives an empty string and not a failure, so a caller
// that cares has to check for that itself.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Truncating lets a loop put the same starting text back before each case, whatever the case
// before it left in the file.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// directory_iterator gives entries in no set order, so the names are sorted to make them
// comparable with a fixed list. Tests call this after a save to prove that no temporary file stays
// beside the configuration.
std::vector<std::string> directory_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses EXPECT and not ASSERT because the fatal macros need a function that returns void. A failed
// parse is therefore recorded with its message, and the caller goes on with a default Config, so
// further mismatches after such a failure are usually only its result.
Config parse_ok(std::string_view text) {
  auto parsed = Config::parse(text);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Config{};
}

// Each test gets its own directory under the throwaway HOME, and HOME is put
// back after tests that unset it.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The directory is named after the running test, so tests in this fixture do not see each
  // other's files. It is removed first because an earlier run may have left files there, and
  // several tests compare the complete directory listing.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(testing::test_home()) / "config-tests" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { setenv("HOME", testing::test_home().c_str(), 1); }

  fs::path dir_;
};

// base_url is the one key the file gives. The settings of both broker types can be read whichever
// type is chosen, so the IBKR values are checked here as unset although DxTrade is the type.
TEST(ConfigParse, MinimalFileTakesEveryDefault) {
  const Config config = parse_ok("[broker]\nbase_url = \"https://dx.example\"\n");
  EXPECT_EQ(config.broker.type(), BrokerType::DxTrade);
  EXPECT_EQ(config.broker.settings_of<DxTradeSettings>().base_url, "https://dx.example");
  EXPECT_EQ(config.broker.settings_of<IbkrSettings>().gateway_address, std::nullopt);
  EXPECT_EQ(config.broker.settings_of<IbkrSettings>().client_id, std::nullopt);
  EXPECT_EQ(config.broker.username, std::nullopt);
  EXPECT_EQ(config.broker.password, std::nullopt);
  EXPECT_EQ(config.broker.credential_store, CredentialStore::Keyring);
  EXPECT_EQ(config.account.id, std::nullopt);
  EXPECT_FALSE(config.account.allow_live);
  EXPECT_EQ(config.tui.refresh_ms, 100u);
  EXPECT_EQ(config.tui.debug_log, std::nullopt);
  EXPECT_EQ(config.theme, std::nullopt);
  // The fields are key, action, quantity and price offset. The same list is compared with the
  // parsed result and with default_hotkeys(), so a file without a hotkeys key must give exactly
  // the built-in set. The closing actions carry neither a quantity nor an offset.
  const std::vector<HotkeyBinding> expected_hotkeys = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(config.hotkeys, expected_hotkeys);
  EXPECT_EQ(default_hotkeys(), expected_hotkeys);
}

// Besides the plain values this pins some lenient behaviour: an unknown key and an unknown table
// are ignored, an empty base_url counts as present, the integer 3 is read as the quantity 3.0, and
// the tilde in debug_log is kept as text and not expanded.
TEST(ConfigParse, EveryKeySetIsRead) {
  const Config config = parse_ok(R"(theme = "night"
[broker]
broker_type = "ibkr"
base_url = ""
gateway_address = "10.0.0.5:4001"
client_id = -7
username = "trader"
password = "hunter2"
credential_store = "secret_service"
unknown_key = "ignored"

[account]
id = "U123"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "~/q.log"

[[hotkeys]]
key = "Ctrl+B"
action = "limit_buy"
quantity = 3
price_offset = -0.01

[extra]
anything = 1
)");
  EXPECT_EQ(config.theme, "night");
  EXPECT_EQ(config.broker.type(), BrokerType::Ibkr);
  EXPECT_EQ(config.broker.settings_of<DxTradeSettings>().base_url, "");
  EXPECT_EQ(config.broker.settings_of<IbkrSettings>().gateway_address, "10.0.0.5:4001");
  EXPECT_EQ(config.broker.settings_of<IbkrSettings>().client_id, -7);
  EXPECT_EQ(config.broker.username, "trader");
  EXPECT_EQ(config.broker.password, "hunter2");
  EXPECT_EQ(config.broker.credential_store, CredentialStore::SecretService);
  EXPECT_EQ(config.account.id, "U123");
  EXPECT_TRUE(config.account.allow_live);
  EXPECT_EQ(config.tui.refresh_ms, 250u);
  EXPECT_EQ(config.tui.debug_log, "~/q.log");
  const std::vector<HotkeyBinding> expected = {{"Ctrl+B", "limit_buy", 3.0, -0.01}};
  EXPECT_EQ(config.hotkeys, expected);
}

// An empty list differs from an absent key, which would bring in the default hotkeys. The line
// stands before the [broker] header because in TOML a key after a header belongs to that table.
TEST(ConfigParse, EmptyHotkeyListMeansNoHotkeys) {
  const Config config = parse_ok("hotkeys = []\n[broker]\nbase_url = \"u\"\n");
  EXPECT_TRUE(config.hotkeys.empty());
}

TEST(ConfigParse, NumericLimitsAreAccepted) {
  struct Case {
    std::string text;
    std::optional<int32_t> client_id;
    uint64_t refresh_ms;
  };
  // Each text is appended to the two [broker] lines, so client_id falls into that table. client_id
  // covers both ends of a signed 32-bit integer. refresh_ms is unsigned 64-bit in memory, but TOML
  // integers are signed, so 9223372036854775807 is the largest value the file can hold.
  const Case cases[] = {
      {"client_id = 2147483647\n[tui]\nrefresh_ms = 0\n", 2147483647, 0},
      {"client_id = -2147483648\n[tui]\nrefresh_ms = 9223372036854775807\n",
       std::numeric_limits<int32_t>::min(), 9223372036854775807ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Config config = parse_ok("[broker]\nbase_url = \"u\"\n" + c.text);
    EXPECT_EQ(config.broker.settings_of<IbkrSettings>().client_id, c.client_id);
    EXPECT_EQ(config.tui.refresh_ms, c.refresh_ms);
  }
}

// Messages are compared in full, position included. Lines and columns count from 1 and point at
// the value, not the key: in `client_id = 2147483648` the name and ` = ` take 12 characters, so
// the value is at column 13. Missing fields are reported without a position.
TEST(ConfigParse, FailuresNameTheProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::string broker = "[broker]\nbase_url = \"u\"\n";
  const Case cases[] = {
      {"", "missing field `broker`"},
      {"[account]\nid = \"x\"\n", "missing field `broker`"},
      {"[broker]\nbroker_type = \"ibkr\"\n", "missing field `base_url`"},
      {"[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n",
       "unknown variant `IBKR`, expected `dxtrade` or `ibkr` for key `broker.broker_type` at line "
       "2 "
       "column 15"},
      {"[broker]\nbroker_type = 1\nbase_url = \"u\"\n",
       "invalid type: integer `1`, expected a string for key `broker.broker_type` at line 2 column "
       "15"},
      {broker + "credential_store = \"gnome\"\n",
       "unknown variant `gnome`, expected `keyring` or `secret_service` for key "
       "`broker.credential_store` at line 3 column 20"},
      {broker + "credential_store = true\n",
       "invalid type: boolean `true`, expected a string for key `broker.credential_store` at line "
       "3 column 20"},
      {"broker = 5\n",
       "invalid type: integer `5`, expected struct BrokerConfig for key `broker` at "
       "line 1 column 10"},
      {"[broker]\nbase_url = [\"u\"]\n",
       "invalid type: sequence, expected a string for key `broker.base_url` at line 2 column 12"},
      {broker + "client_id = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32 for key `broker.client_id` at line 3 "
       "column 13"},
      {broker + "client_id = -2147483649\n",
       "invalid value: integer `-2147483649`, expected i32 for key `broker.client_id` at line 3 "
       "column 13"},
      {broker + "client_id = \"7\"\n",
       "invalid type: string \"7\", expected i32 for key `broker.client_id` at line 3 column 13"},
      {broker + "[account]\nallow_live = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean for key `account.allow_live` at line 4 "
       "column 14"},
      {broker + "[tui]\nrefresh_ms = \"fast\"\n",
       "invalid type: string \"fast\", expected u64 for key `tui.refresh_ms` at line 4 column 14"},
      {broker + "[tui]\nrefresh_ms = 1.5\n",
       "invalid type: floating point `1.5`, expected u64 for key `tui.refresh_ms` at line 4 column "
       "14"},
      {broker + "[tui]\nrefresh_ms = -1\n",
       "invalid value: integer `-1`, expected u64 for key `tui.refresh_ms` at line 4 column 14"},
      {broker + "[[hotkeys]]\naction = \"limit_buy\"\n", "missing field `key`"},
      {broker + "[[hotkeys]]\nkey = \"Alt+1\"\n", "missing field `action`"},
      {broker + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"flatten\"\n",
       "unknown hotkey action `flatten`, expected `limit_buy`, `limit_sell`, `close_position` or "
       "`close_half` for key `hotkeys[0].action` at line 5 column 10"},
      {broker + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_buy\"\n[[hotkeys]]\nkey = "
                "\"F5\"\naction = \"close_half\"\n",
       "unparsable hotkey key `F5` for key `hotkeys[1].key` at line 7 column 7"},
      {"hotkeys = \"none\"\n" + broker,
       "invalid type: string \"none\", expected a sequence for key `hotkeys` at line 1 column 11"},
      {"hotkeys = [1]\n" + broker,
       "invalid type: integer `1`, expected struct HotkeyBinding for key `hotkeys[0]` at line 1 "
       "column 12"},
      {broker + "[[hotkeys]]\nkey = \"Alt+1\"\naction = \"limit_sell\"\nquantity = \"1\"\n",
       "invalid type: string \"1\", expected f64 for key `hotkeys[0].quantity` at line 6 column "
       "12"},
      {"theme = true\n" + broker,
       "invalid type: boolean `true`, expected a string for key `theme` at line 1 column 9"},
      {"[broker]\nbase_url = \"a\"\nbase_url = \"b\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'base_url' at line 3 "
       "column 12"},
      {"[broker\n", "Error while parsing table header: expected ']', saw '\\n' at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Config::parse(c.text);
    // This has to be fatal, because the next line reads the error, which is there only when the
    // parse failed. It also ends the whole test, so the cases after an unexpected success do not
    // run.
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.message);
  }
}

// Ties the shipped example to the built-in defaults: apart from base_url, whatever the example
// sets must equal what a file without that key would give. Changing a default that the example
// spells out means changing the example too.
TEST(ConfigParse, ExampleFileReadsAsTheDefaults) {
  const std::string text = read_file(fs::path(QUORELL_SOURCE_DIR) / "config.example.toml");
  // read_file turns a missing file into an empty string. Stopping here reports that directly,
  // where parsing would complain about a missing broker table.
  ASSERT_FALSE(text.empty());
  Config expected;
  expected.broker.settings_of<DxTradeSettings>().base_url = "https://trade.example.com";
  expected.hotkeys = default_hotkeys();
  EXPECT_EQ(parse_ok(text), expected);
}

TEST(ConfigText, RealsAreShortestRoundTripFloats) {
  struct Case {
    double value;
    std::string text;
  };
  // The text is the shortest that reads back to the same double, so 0.05 stays short while 0.1 +
  // 0.2 needs 17 digits. Whole numbers keep a ".0" because TOML would read a bare 1 as an integer;
  // 1e+21 is already a float through its exponent.
  const Case cases[] = {
      {0.05, "0.05"},
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {123.456, "123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_toml_real(c.value), c.text);
    // The written text must read back to the same value, as a float (an
    // offset takes any finite real; infinities are refused on reading).
    if (!std::isfinite(c.value)) continue;
    Config config = parse_ok(
        "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = "
        "\"limit_buy\"\nprice_offset = " +
        c.text + "\n");
    ASSERT_EQ(config.hotkeys.size(), 1u);
    EXPECT_EQ(config.hotkeys[0].price_offset, c.value);
    // -0.0 and 0.0 compare equal, so the check above cannot notice a lost minus sign. The sign bit
    // is compared separately for that case.
    EXPECT_EQ(std::signbit(*config.hotkeys[0].price_offset), std::signbit(c.value));
  }
  EXPECT_EQ(format_toml_real(std::nan("")), "nan");
}

TEST_F(ConfigFileTest, SavedFileHasTheFixedKeyOrder) {
  Config config;
  config.theme = "night";
  config.broker.choose(BrokerType::Ibkr);
  // The DxTrade address is set although IBKR is the chosen type. Saving must keep the settings of
  // the type not in use, so that changing brokers does not lose them.
  config.broker.settings_of<DxTradeSettings>().base_url = "https://dx.example";
  config.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:4002";
  config.broker.settings_of<IbkrSettings>().client_id = -12;
  config.account.id = "U1";
  config.account.allow_live = true;
  config.tui.refresh_ms = 250;
  config.tui.debug_log = "~/debug.log";
  config.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Shift+X", "close_position", {}, {}}};
  const fs::path path = dir_ / "config.toml";
  ASSERT_TRUE(Config::save(config, path.string()));
  // theme has to come before the first header, or it would be read as part of a table. Values that
  // are unset leave no line at all, as the second hotkey shows, which has no quantity or offset.
  // No credential_store line and no [trading] table appear either, since this test leaves both
  // alone.
  EXPECT_EQ(read_file(path), R"(theme = "night"

[broker]
broker_type = "ibkr"
base_url = "https://dx.example"
gateway_address = "127.0.0.1:4002"
client_id = -12

[account]
id = "U1"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "~/debug.log"

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)");
}

// Each case is saved, parsed again and compared as a whole Config, so a field that the writer
// drops or the reader alters shows up as long as equality covers it. The cases start from a parsed
// minimal file, which already holds the default hotkeys.
TEST_F(ConfigFileTest, SavedFileReadsBackTheSameSettings) {
  Config defaults = parse_ok("[broker]\nbase_url = \"u\"\n");
  Config no_hotkeys = defaults;
  no_hotkeys.hotkeys.clear();
  no_hotkeys.theme = "dark";
  Config awkward_text = defaults;
  // Quotes, backslashes, tab, newline, a control character and DEL each need care inside a quoted
  // TOML string. Written raw, a quote would end the string early and a newline would make the file
  // invalid.
  awkward_text.broker.settings_of<DxTradeSettings>().base_url =
      "https://x/\"quoted\"\\path\ttab\nline\x01\x7f";
  awkward_text.account.id = "Kontø ✓ 账户";
  awkward_text.tui.debug_log = "C:\\logs\\'single'.log";
  // An empty theme is a value that is present, and it must not come back as an unset one.
  awkward_text.theme = "";
  // The numbers force exponent notation in both directions. The key `#` would start a comment if
  // it were written without quotes.
  awkward_text.hotkeys = {{"Shift+\"", "limit_buy", 1e-9, -1e21}, {"#", "limit_sell", 0.1, {}}};
  Config limits = defaults;
  limits.broker.settings_of<IbkrSettings>().client_id = std::numeric_limits<int32_t>::min();
  // The largest refresh_ms that can be saved, as TOML integers are signed 64-bit.
  // UnwritableValuesFailBeforeTouchingTheFile covers a value above it.
  limits.tui.refresh_ms = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  Config secret_service = defaults;
  // Differs from the default keyring, so it must be written out; if it were left off, reading the
  // file would give the keyring again.
  secret_service.broker.credential_store = CredentialStore::SecretService;

  const std::pair<const char*, Config> cases[] = {
      {"defaults", defaults},
      {"no hotkeys", no_hotkeys},
      {"awkward text", awkward_text},
      {"limits", limits},
      {"secret service store", secret_service},
  };
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    // The cases share one path, so from the second one on, each save also replaces an existing
    // file, and text left over from a longer earlier file would show.
    const fs::path path = dir_ / "config.toml";
    ASSERT_TRUE(Config::save(config, path.string()));
    auto read_back = Config::parse(read_file(path));
    ASSERT_TRUE(read_back.has_value()) << read_back.error();
    EXPECT_EQ(*read_back, config);
  }
}

// Credentials are accepted when a file supplies them by hand, but the first save drops them from
// that file. After it they have to come from somewhere else.
TEST_F(ConfigFileTest, CredentialsAreNeverWritten) {
  const fs::path path = dir_ / "config.toml";
  write_file(path, "[broker]\nbase_url = \"u\"\nusername = \"trader\"\npassword = \"s3cret-pw\"\n");
  Config config = parse_ok(read_file(path));
  // Proves that the password was in memory before the save. Without this, the searches below would
  // also pass if the reader had simply ignored the key.
  ASSERT_EQ(config.broker.password, "s3cret-pw");
  ASSERT_TRUE(Config::save(config, path.string()));
  const std::string text = read_file(path);
  // The key names are searched for as well as the secret, so even an empty `password` entry or a
  // comment that mentions it would fail.
  EXPECT_EQ(text.find("username"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
  Config read_back = parse_ok(text);
  EXPECT_EQ(read_back.broker.username, std::nullopt);
  EXPECT_EQ(read_back.broker.password, std::nullopt);
}

TEST_F(ConfigFileTest, DefaultPathFollowsHome) {
  // HOME is moved into the test directory, so the default path, and the saves below that rely on
  // it, stay among this test's files.
  setenv("HOME", dir_.c_str(), 1);
  auto path = default_config_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (dir_ / ".config" / "quorell" / "config.toml").string());

  // Saving without a path (or with an empty one) creates the chain there.
  Config config = parse_ok("[broker]\nbase_url = \"home\"\n");
  for (const std::optional<std::string>& given :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Removing the tree each time makes both forms of a missing path create .config and quorell
    // themselves, and keeps the second round from reading the file of the first.
    fs::remove_all(dir_ / ".config");
    ASSERT_TRUE(Config::save(config, given));
    EXPECT_EQ(parse_ok(read_file(*path)), config);
  }
}

TEST_F(ConfigFileTest, NoUsableHomeMeansNoDefaultPath) {
  // An unset HOME and an empty one are different to the program: getenv gives a null pointer for
  // the first and an empty string for the second. Both must count as having no home, because an
  // empty one would otherwise produce a path starting at the root directory.
  const char* homes[] = {nullptr, ""};
  for (const char* home : homes) {
    SCOPED_TRACE(home == nullptr ? "unset" : "empty");
    if (home == nullptr) {
      unsetenv("HOME");
    } else {
      setenv("HOME", home, 1);
    }
    auto path = default_config_path();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().display(), "config error: Cannot determine home directory");
    // With no path given, save has to resolve the default one, so it reports the same error as
    // default_config_path() and not a write failure.
    auto saved = Config::save(Config{}, std::nullopt);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), "config error: Cannot determine home directory");
  }
}

// A regular file in the middle of the path makes directory creation fail with ENOTDIR. Unlike a
// directory without write permission, this also fails when the tests run as root. The message
// names the directory that was to be created, not the configuration file.
TEST_F(ConfigFileTest, DirectoryThatCannotBeCreated) {
  write_file(dir_ / "plain-file", "not a directory");
  const fs::path path = dir_ / "plain-file" / "sub" / "config.toml";
  auto saved = Config::save(Config{}, path.string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "config error: Failed to create config directory " +
                                         (dir_ / "plain-file" / "sub").string() +
                                         ": Not a directory");
}

TEST_F(ConfigFileTest, FailedWriteLeavesNoTemporaryFile) {
  // A directory in the file's place makes the final step fail after the
  // temporary file was written.
  fs::create_directory(dir_ / "config.toml");
  auto saved = Config::save(Config{}, (dir_ / "config.toml").string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().display(), "config error: Failed to write " +
                                         (dir_ / "config.toml").string() + ": Is a directory");
  // The one entry left is the directory made above, so the temporary file was removed after the
  // last step failed.
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, UnwritableValuesFailBeforeTouchingTheFile) {
  const fs::path path = dir_ / "config.toml";
  const std::string original = "[broker]\nbase_url = \"keep me\"\n";
  struct Case {
    const char* name;
    Config config;
    std::string message;
  };
  Config bad_utf8;
  // 0xC3 opens a two-byte UTF-8 sequence, but the parenthesis after it is not a continuation byte,
  // so the text is malformed.
  bad_utf8.broker.settings_of<DxTradeSettings>().base_url = "https://x/\xC3(";
  Config bad_hotkey;
  // These three bytes have the shape of a UTF-8 sequence but encode U+D800, a surrogate, which
  // UTF-8 does not allow. A check of lead and continuation bytes alone would let them through.
  bad_hotkey.hotkeys = {{"\xED\xA0\x80", "limit_buy", {}, {}}};
  Config huge_refresh;
  // 18446744073709551615 fits the field but is above 9223372036854775807, the top of a signed
  // 64-bit TOML integer, so it must be refused and not wrapped to a negative number.
  huge_refresh.tui.refresh_ms = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"bad utf-8", bad_utf8,
       "config error: Failed to serialize config: `broker.base_url` is not valid UTF-8"},
      {"surrogate in hotkey", bad_hotkey,
       "config error: Failed to serialize config: `hotkeys.key` is not valid UTF-8"},
      {"refresh beyond i64", huge_refresh,
       "config error: Failed to serialize config: u64 value was too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, original);
    auto saved = Config::save(c.config, path.string());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), c.message);
    // Values have to be turned into text before the disk is changed. The old content must be
    // intact, and the listing on the next line shows that no temporary file was left either.
    EXPECT_EQ(read_file(path), original);
    EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{"config.toml"});
  }
}

TEST_F(ConfigFileTest, ReplacementIsAtomicAndKeepsPermissions) {
  const fs::path path = dir_ / "config.toml";
  const std::string original = "[broker]\nbase_url = \"old\"\n";
  write_file(path, original);
  // Under a umask of 022 a new file gets 0640 only if the mode is carried over from the old one,
  // since it would otherwise be 0644. Replacing a file by rename loses the old mode unless the
  // writer copies it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // A reader that opened the old file keeps reading the whole old text: the
  // new file is a different file renamed into place, not a rewrite in place.
  const int old_fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);

  Config config = parse_ok("[broker]\nbase_url = \"new\"\n");
  ASSERT_TRUE(Config::save(config, path.string()));

  char buffer[256] = {};
  // Reads through the descriptor opened before the save. The buffer is larger than the original
  // text, so extra bytes would show, and a failed read (-1) becomes an empty string, which fails
  // the comparison instead of turning into a huge length.
  const ssize_t n = ::pread(old_fd, buffer, sizeof(buffer), 0);
  ::close(old_fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), original);
  EXPECT_EQ(parse_ok(read_file(path)).broker.settings_of<DxTradeSettings>().base_url, "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // st_mode also holds the file type; the mask keeps just the permission, set-id and sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(directory_entries(dir_), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, NewFileGetsTheUsualPermissions) {
  // The result depends on the umask, so it is fixed for the save: 0666 without 022 is 0644. The
  // umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t previous = ::umask(022);
  const fs::path path = dir_ / "fresh.toml";
  auto saved = Config::save(Config{}, path.string());
  ::umask(previous);
  ASSERT_TRUE(saved.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

// Renaming a new file onto the link would replace the link with a regular file and leave its
// target old. Saving must find the real file first and replace that one, here in another
// directory, with the link still in place.
TEST_F(ConfigFileTest, SymbolicLinkIsWrittenThrough) {
  const fs::path real = dir_ / "dotfiles" / "quorell.toml";
  fs::create_directories(real.parent_path());
  write_file(real, "[broker]\nbase_url = \"old\"\n");
  const fs::path link = dir_ / "config.toml";
  fs::create_symlink(real, link);

  Config config = parse_ok("[broker]\nbase_url = \"through the link\"\n");
  ASSERT_TRUE(Config::save(config, link.string()));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(parse_ok(read_file(real)).broker.settings_of<DxTradeSettings>().base_url,
            "through the link");
}

TEST(ConfigTrading, GuardsTakeTheirDefaultsAndReadBackWhenChanged) {
  const Config plain = parse_ok("[broker]\nbase_url = \"x\"\n");
  // The comparison with TradingConfig{} shows that an absent table equals the struct's own initial
  // values; the numbers below pin those values, so changing one of them has to be done here too.
  EXPECT_EQ(plain.trading, TradingConfig{});
  EXPECT_EQ(plain.trading.max_order_quantity, 10000.0);
  EXPECT_EQ(plain.trading.max_order_value, 250000.0);
  EXPECT_EQ(plain.trading.max_price_distance_pct, 5.0);
  EXPECT_EQ(plain.trading.confirm_ms, 2000u);
  EXPECT_EQ(plain.trading.repeat_ms, 100u);
  EXPECT_EQ(plain.trading.max_quote_age_ms, 0u);
  // The defaults are not written, so the file keeps following them.
  auto text = render_config_toml(plain);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("[trading]"), std::string::npos);

  // All six values differ from their defaults. 500 and 0 are integers in the file but are read
  // into floating-point fields, so they are written back as 500.0 and 0.0. Zero is accepted as a
  // value in its own right and must not fall back to the default.
  const Config changed = parse_ok(
      "[broker]\nbase_url = \"x\"\n[trading]\nmax_order_quantity = 500\n"
      "max_order_value = 0\nmax_price_distance_pct = 2.5\nconfirm_ms = 1500\n"
      "repeat_ms = 0\nmax_quote_age_ms = 30000\n");
  EXPECT_EQ(changed.trading.max_order_quantity, 500.0);
  EXPECT_EQ(changed.trading.max_order_value, 0.0);
  EXPECT_EQ(changed.trading.max_price_distance_pct, 2.5);
  EXPECT_EQ(changed.trading.confirm_ms, 1500u);
  EXPECT_EQ(changed.trading.repeat_ms, 0u);
  EXPECT_EQ(changed.trading.max_quote_age_ms, 30000u);
  auto written = render_config_toml(changed);
  ASSERT_TRUE(written.has_value());
  // One search for the whole block checks the header, the key order and the number format
  // together, since any line in between would break the match.
  EXPECT_NE(written->find("[trading]\nmax_order_quantity = 500.0\nmax_order_value = 0.0\n"
                          "max_price_distance_pct = 2.5\nconfirm_ms = 1500\nrepeat_ms = 0\n"
                          "max_quote_age_ms = 30000\n"),
            std::string::npos)
      << *written;
  EXPECT_EQ(parse_ok(*written), changed);
}

TEST(ConfigTrading, BadValuesNameTheKey) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"max_order_value = -1.0",
       "invalid value: floating point `-1.0`, expected a finite number not below 0 for key "
       "`trading.max_order_value` at line 4 column 19"},
      {"max_order_quantity = nan",
       "invalid value: floating point `nan`, expected a finite number not below 0 for key "
       "`trading.max_order_quantity` at line 4 column 22"},
      {"max_price_distance_pct = \"5\"",
       "invalid type: string \"5\", expected f64 for key `trading.max_price_distance_pct` at line "
       "4 column 26"},
      {"confirm_ms = 50",
       "invalid value: integer `50`, expected 200 to 60000 for key `trading.confirm_ms` at line 4 "
       "column 14"},
      {"repeat_ms = 5000",
       "invalid value: integer `5000`, expected 0 to 1000 for key `trading.repeat_ms` at line 4 "
       "column 13"},
      {"max_quote_age_ms = -3",
       "invalid value: integer `-3`, expected u64 for key `trading.max_quote_age_ms` at line 4 "
       "column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed =
        Config::parse(std::string("[broker]\nbase_url = \"x\"\n[trading]\n") + c.body + "\n");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.expected);
  }
  // The key stands before the [broker] header so that it is the top-level `trading` and not an
  // unknown key of the broker table, which would be ignored.
  auto not_table = Config::parse("trading = 3\n[broker]\nbase_url = \"x\"\n");
  ASSERT_FALSE(not_table.has_value());
  EXPECT_EQ(not_table.error(),
            "invalid type: integer `3`, expected struct TradingConfig for key `trading` at line 1 "
            "column 11");
}

TEST(ConfigHotkeys, QuantityAndOffsetAreCheckedWhenTheFileIsRead) {
  struct Case {
    const char* entry;
    const char* expected;  // nullptr: reads
  };
  const Case cases[] = {
      {"quantity = 0",
       "invalid value: floating point `0.0`, expected a positive finite quantity "
       "for key `hotkeys[0].quantity` at line 6 column 12"},
      {"quantity = -5.0",
       "invalid value: floating point `-5.0`, expected a positive finite "
       "quantity for key `hotkeys[0].quantity` at line 6 column 12"},
      {"quantity = inf",
       "invalid value: floating point `inf`, expected a positive finite quantity "
       "for key `hotkeys[0].quantity` at line 6 column 12"},
      {"quantity = nan",
       "invalid value: floating point `nan`, expected a positive finite quantity "
       "for key `hotkeys[0].quantity` at line 6 column 12"},
      {"price_offset = -inf",
       "invalid value: floating point `-inf`, expected a finite offset for "
       "key `hotkeys[0].price_offset` at line 6 column 16"},
      {"quantity = 0.5", nullptr},
      {"price_offset = -0.05", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto parsed = Config::parse(std::string("[broker]\nbase_url = \"x\"\n[[hotkeys]]\nkey = \"!\"\n"
                                            "action = \"limit_buy\"\n") +
                                c.entry + "\n");
    if (c.expected == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorell
