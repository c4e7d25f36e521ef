// Saving into an existing file: only the changed settings differ, every
// comment, blank line, unknown key and the key order stay; and the standard
// places of the settings and data directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "config_text.hpp"
#include "test_support.hpp"

namespace quorell {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\r\n" as it is, which the line ending case depends on. A file that cannot be
// opened gives an empty string, so callers that need content check for that.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The line feeds are removed and a last line without one still counts, so "a\n\nb" gives "a", ""
// and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Gives each test an empty directory of its own and resets the environment variables that the
// tests change. `save_changed` is the round trip that the layout tests share.
class ConfigEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Named after the running test, so tests do not meet in the same files. It is emptied here
    // rather than at the end, so leftovers of an aborted run do no harm and the last files can
    // still be looked at.
    dir_ = fs::path(testing::test_home()) / "config-edit-tests" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a changed or removed `HOME` would carry
    // over into later tests.
    setenv("HOME", testing::test_home().c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
  }

  // Writes `before`, changes the parsed settings with `change`, saves, and
  // gives the file's new text.
  std::string save_changed(const std::string& before, const std::function<void(Config&)>& change) {
    const fs::path path = dir_ / "config.toml";
    write_file(path, before);
    auto config = Config::parse(before);
    // ASSERT macros cannot be used in a function that returns a value, so the check is an EXPECT
    // and the early return below avoids reading a missing config.
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error());
    if (!config) return {};
    change(*config);
    auto saved = Config::save(*config, path.string());
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().display());
    const std::string after = read_file(path);
    // Whatever the layout, the file reads back as what was saved.
    Config expected = *config;
    // Saving leaves the credentials out of the file, so they cannot come back when it is read
    // again, even if `before` contained them.
    expected.broker.username.reset();
    expected.broker.password.reset();
    auto reread = Config::parse(after);
    EXPECT_TRUE(reread.has_value()) << after;
    if (reread) {
      EXPECT_EQ(*reread, expected) << after;
    }
    return after;
  }

  fs::path dir_;
};

TEST_F(ConfigEditTest, TheExampleFileKeepsEveryCommentThroughASave) {
  const std::string example = read_file(fs::path(QUORELL_SOURCE_DIR) / "config.example.toml");
  // Without this a missing example file would read as empty text, and the comment check below
  // would have nothing to look for.
  ASSERT_FALSE(example.empty());
  // Seven settings change. `base_url`, `allow_live` and `refresh_ms` already have a line that is
  // replaced; the other four appear in the example only as comments and each gain a line.
  const std::string after = save_changed(example, [](Config& c) {
    c.theme = "night";
    c.broker.settings_of<DxTradeSettings>().base_url = "https://other.example";
    c.broker.settings_of<IbkrSettings>().gateway_address = "127.0.0.1:7497";
    c.account.id = "ACC-9";
    c.account.allow_live = true;
    c.tui.refresh_ms = 250;
    c.tui.debug_log = "~/q.log";
  });
  const auto before_lines = lines_of(example);
  const auto after_lines = lines_of(after);
  for (const std::string& line : before_lines) {
    // Covers comments that start in the first column and blank lines. It asks only whether such a
    // line still occurs somewhere; the pairs and the line count below check more closely.
    if (line.rfind('#', 0) == 0 || line.empty()) {
      EXPECT_NE(std::find(after_lines.begin(), after_lines.end(), line), after_lines.end())
          << "lost: " << line;
    }
  }
  // The changed values sit where the file documents them.
  for (const char* pair :
       {"# theme = \"default\"\ntheme = \"night\"\n", "base_url = \"https://other.example\"\n",
        "# gateway_address = \"127.0.0.1:4002\"\ngateway_address = \"127.0.0.1:7497\"\n",
        "# id = \"ACC-1\"\nid = \"ACC-9\"\n", "allow_live = true\n", "refresh_ms = 250\n",
        "# debug_log = \"~/.local/share/quorell/debug.log\"\ndebug_log = \"~/q.log\"\n"}) {
    // A pair with two lines also proves the position: the new setting must stand directly under
    // its commented example, with nothing between them.
    EXPECT_NE(after.find(pair), std::string::npos) << pair << "\n---\n" << after;
  }
  // Exactly the changed lines differ: three replaced, four added.
  EXPECT_EQ(after_lines.size(), before_lines.size() + 4);
}

// Each case gives the text before, one change to the parsed settings and the exact text expected
// after, so a stray space or a moved line fails too.
TEST_F(ConfigEditTest, OnlyTheChangedValuesDiffer) {
  struct Case {
    const char* name;
    std::string before;
    std::function<void(Config&)> change;
    std::string after;
  };
  // The first new value contains a quote on purpose: b"q has to be written as "b\"q", with the
  // spacing and the comment around it untouched.
  const Case cases[] = {
      {"a value keeps its spacing and trailing comment",
       "[broker]\nbase_url   =  \"a\"   # the platform\n",
       [](Config& c) { c.broker.settings_of<DxTradeSettings>().base_url = "b\"q"; },
       "[broker]\nbase_url   =  \"b\\\"q\"   # the platform\n"},
      {"an unchanged file stays byte for byte",
       "# top\n\n[broker]  # b\nbase_url='lit'\nbroker_type = \"dxtrade\"\n\n[account]\n"
       "allow_live=false\n",
       [](Config&) {},
       "# top\n\n[broker]  # b\nbase_url='lit'\nbroker_type = \"dxtrade\"\n\n[account]\n"
       "allow_live=false\n"},
      {"a removed value loses its line",
       "[broker]\nbase_url = \"u\"\ngateway_address = \"h:1\"  # gw\nclient_id = 7\n",
       [](Config& c) { c.broker.settings_of<IbkrSettings>().gateway_address.reset(); },
       "[broker]\nbase_url = \"u\"\nclient_id = 7\n"},
      {"a new value goes after the table's last key",
       "[broker]\nbase_url = \"u\"\n# note\n\n[tui]\nrefresh_ms = 100\n",
       [](Config& c) { c.broker.settings_of<IbkrSettings>().client_id = -3; },
       "[broker]\nbase_url = \"u\"\nclient_id = -3\n# note\n\n[tui]\nrefresh_ms = 100\n"},
      {"a missing table is added at the end", "[broker]\nbase_url = \"u\"\n",
       [](Config& c) {
         // `tui` is changed before `account`, yet `[account]` is expected first: the order of
         // added tables does not follow the order of the changes.
         c.tui.refresh_ms = 250;
         c.account.id = "X";
       },
       "[broker]\nbase_url = \"u\"\n\n[account]\nid = \"X\"\n\n[tui]\nrefresh_ms = 250\n"},
      {"credentials leave, their neighbours stay",
       "[broker]\n# login\nusername = \"me\"\npassword = \"pw\" # secret\nbase_url = \"u\"\n",
       [](Config&) {}, "[broker]\n# login\nbase_url = \"u\"\n"},
      {"unknown keys and tables are kept",
       "colour = 3\n[broker]\nbase_url = \"u\"\nproxy = \"p\"\n[extra]\nrefresh_ms = 5\n",
       [](Config& c) { c.tui.refresh_ms = 9; },
       "colour = 3\n[broker]\nbase_url = \"u\"\nproxy = \"p\"\n[extra]\nrefresh_ms = 5\n\n[tui]\n"
       "refresh_ms = 9\n"},
      {"a top-level key stays above the first table", "# hello\n\n[broker]\nbase_url = \"u\"\n",
       [](Config& c) { c.theme = "t"; },
       "# hello\n\ntheme = \"t\"\n\n[broker]\nbase_url = \"u\"\n"},
      {"Windows line endings are kept",
       "[broker]\r\nbase_url = \"u\"\r\n[tui]\r\nrefresh_ms = 1\r\n",
       [](Config& c) {
         // One value is replaced and one line is added, so both ways of editing have to produce
         // "\r\n".
         c.tui.refresh_ms = 2;
         c.tui.debug_log = "d";
       },
       "[broker]\r\nbase_url = \"u\"\r\n[tui]\r\nrefresh_ms = 2\r\ndebug_log = \"d\"\r\n"},
      {"the chosen credential store stays as written",
       "[broker]\ncredential_store = \"secret_service\"  # desktop\nbase_url = \"u\"\n",
       [](Config& c) { c.broker.settings_of<DxTradeSettings>().base_url = "v"; },
       "[broker]\ncredential_store = \"secret_service\"  # desktop\nbase_url = \"v\"\n"},
      {"a store changed from the default is added to its table", "[broker]\nbase_url = \"u\"\n",
       [](Config& c) { c.broker.credential_store = CredentialStore::SecretService; },
       "[broker]\nbase_url = \"u\"\ncredential_store = \"secret_service\"\n"},
      {"no final line feed", "[broker]\nbase_url = \"u\"",
       [](Config& c) { c.broker.settings_of<IbkrSettings>().client_id = 1; },
       "[broker]\nbase_url = \"u\"\nclient_id = 1\n"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, including one raised inside `save_changed`, where the case
    // would otherwise be unknown.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save_changed(c.before, c.change), c.after);
  }
}

// Layouts the line editor does not follow are written whole, and still read
// back as the saved settings (save_changed checks that).
TEST_F(ConfigEditTest, UnusualLayoutsFallBackToAWholeFile) {
  // A multi-line string, an inline table and a quoted key: all valid TOML for the same `base_url`,
  // but none written as a plain `key = value` line. In the first, TOML drops the line feed right
  // after the opening quotes, so the value is just "u".
  const std::string layouts[] = {
      "[broker]\nbase_url = \"\"\"\nu\"\"\"\n",
      "broker = { base_url = \"u\" }\n",
      "[broker]\n\"base_url\" = \"u\"\n",
  };
  for (const std::string& before : layouts) {
    SCOPED_TRACE(before);
    const std::string after = save_changed(
        before, [](Config& c) { c.broker.settings_of<DxTradeSettings>().base_url = "v"; });
    // Looks only for the new value in its plain form, since the rest of the layout is free to
    // change when the whole file is written.
    EXPECT_NE(after.find("base_url = \"v\""), std::string::npos) << after;
  }
  // A changed hotkey table is written whole too.
  const std::string after =
      save_changed("[broker]\nbase_url = \"u\"\n# keep?\n", [](Config& c) { c.hotkeys.clear(); });
  // Having no hotkeys must be stated as an explicit empty list, not by leaving the key out.
  EXPECT_NE(after.find("hotkeys = []"), std::string::npos) << after;
}

TEST_F(ConfigEditTest, StandardPlacesFollowXdgVariables) {
  setenv("HOME", "/home/t", 1);
  struct Case {
    // A null pointer means the variable is unset, while "" means it is set but empty; the two are
    // separate cases with the same expected result.
    const char* config_home;
    const char* data_home;
    std::string config;
    std::string data;
  };
  const Case cases[] = {
      {nullptr, nullptr, "/home/t/.config/quorell", "/home/t/.local/share/quorell"},
      {"/x/cfg", "/y/data", "/x/cfg/quorell", "/y/data/quorell"},
      // Empty or relative values are ignored, as the XDG rules say.
      {"", "rel/data", "/home/t/.config/quorell", "/home/t/.local/share/quorell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config_home == nullptr ? "unset" : c.config_home);
    if (c.config_home)
      setenv("XDG_CONFIG_HOME", c.config_home, 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    if (c.data_home)
      setenv("XDG_DATA_HOME", c.data_home, 1);
    else
      unsetenv("XDG_DATA_HOME");
    // On failure `value_or` gives "?", which matches no expected path, so an error shows up as an
    // ordinary mismatch.
    EXPECT_EQ(config_dir().value_or("?"), c.config);
    EXPECT_EQ(data_dir().value_or("?"), c.data);
    EXPECT_EQ(default_config_path().value_or("?"), c.config + "/config.toml");
  }
  // Without HOME the XDG places still work; without either there is none.
  unsetenv("HOME");
  // The data directory needs only its own variable here: an absolute `XDG_DATA_HOME` is enough
  // although `HOME` is gone.
  setenv("XDG_DATA_HOME", "/d", 1);
  EXPECT_EQ(data_dir().value_or("?"), "/d/quorell");
  // The last case left this variable set to an empty string. Removing it, with `HOME` already
  // unset, leaves nothing to build the path from.
  unsetenv("XDG_CONFIG_HOME");
  ASSERT_FALSE(config_dir());
  EXPECT_EQ(config_dir().error().display(), "config error: Cannot determine home directory");
}

TEST_F(ConfigEditTest, PrivateDirectoryIsCreatedForItsOwnerOnly) {
  // Neither "a" nor "b" exists yet, so the call has to create the parents as well. Only the mode
  // of the last directory is checked.
  const fs::path dir = dir_ / "a" / "b" / "quorell";
  ASSERT_TRUE(make_private_dir(dir.string()));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 lets the owner read, write
  // and enter, and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Again: an existing directory is fine.
  EXPECT_TRUE(make_private_dir(dir.string()));
  write_file(dir_ / "file", "x");
  // The path exists but is a regular file, so the acceptance of existing directories must not
  // extend to it.
  auto in_file = make_private_dir((dir_ / "file").string());
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error(), "not a directory");
}

}  // namespace
}  // namespace quorell
