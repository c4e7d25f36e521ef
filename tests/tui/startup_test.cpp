// Start-up of quorell-tui: the command line, loading the configuration file,
// the credential hand-over and the debug log's path rules.
#include "startup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cli.hpp"
#include "credentials.hpp"
#include "diagnostics.hpp"
#include "test_support.hpp"

namespace quorell::tui {
namespace {

namespace fs = std::filesystem;

// Drives the start-up functions with real argument arrays, files and environment variables, then
// checks what they return and leave on disk. A run goes from parse_cli to a Cli, from there to a
// config path, a loaded Config and the credential hand-over, and each stage is tested by itself.
// The tests share process-wide state: HOME, the credential store and the one debug log slot. Tests
// that change HOME therefore hold a HomeGuard, and log files are read back only after
// close_debug_log.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, so the text is on disk before the
// caller loads the file. Binary mode keeps bytes such as \xff\xfe unchanged.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Restores HOME when the test ends, whatever it set.
class HomeGuard {
 public:
  // Copies the value into a string, because a later setenv may change or free what getenv points
  // to.
  HomeGuard() : saved_(std::getenv("HOME")) {}
  // Also runs when a failed ASSERT returns early, so the next test in this process still finds the
  // original home.
  ~HomeGuard() { setenv("HOME", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// args leaves out the program name. runs says whether a Cli comes back: help and version exit with
// 0 but give none, so the exit code alone cannot tell "go on" from "done".
struct CliCase {
  std::vector<const char*> args;
  std::optional<std::string> config;
  std::optional<std::string> debug_log;
  int exit_code;
  bool runs;
};

TEST(CommandLine, OptionsAndExitStatuses) {
  // "--config=a b.toml" is a single argument, so its space belongs to the path. "-d x" fails
  // because --debug-log has no such short form, and "extra" because positional arguments are
  // refused.
  const CliCase cases[] = {
      {{}, std::nullopt, std::nullopt, 0, true},
      {{"-c", "my.toml"}, "my.toml", std::nullopt, 0, true},
      {{"--config", "~/x.toml"}, "~/x.toml", std::nullopt, 0, true},
      {{"--config=a b.toml", "--debug-log", "/tmp/d.log"}, "a b.toml", "/tmp/d.log", 0, true},
      {{"--debug-log"}, std::nullopt, std::nullopt, 2, false},
      {{"--bogus"}, std::nullopt, std::nullopt, 2, false},
      {{"-d", "x"}, std::nullopt, std::nullopt, 2, false},
      {{"extra"}, std::nullopt, std::nullopt, 2, false},
      {{"-h"}, std::nullopt, std::nullopt, 0, false},
      {{"--version"}, std::nullopt, std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    // The parser expects the program name at index 0 and counts it in argc, so the empty case
    // still passes one argument.
    std::vector<const char*> argv = {"quorell-tui"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The first row has no arguments, and indexing its empty vector would be undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::ostringstream out, err;
    CliOutcome got = parse_cli(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(got.exit_code, c.exit_code);
    ASSERT_EQ(got.cli.has_value(), c.runs);
    if (got.cli) {
      EXPECT_EQ(got.cli->config, c.config);
      EXPECT_EQ(got.cli->debug_log, c.debug_log);
    }
    if (c.exit_code == 2) {
      // A usage error names the problem and shows the usage line.
      EXPECT_NE(err.str().find("Usage: quorell-tui [OPTIONS]"), std::string::npos) << err.str();
      // Usage errors go to err alone, which keeps standard output empty for whoever pipes it.
      EXPECT_EQ(out.str(), "");
    }
  }
}

TEST(CommandLine, HelpAndVersionTexts) {
  std::ostringstream out, err;
  const char* help[] = {"quorell-tui", "--help"};
  parse_cli(2, help, out, err);
  const std::string text = out.str();
  // The pieces are searched for one by one, so column widths and the order of options may change
  // without failing the test.
  for (const char* piece : {"Tavrin Trader TUI", "Usage: quorell-tui [OPTIONS]",
                            "-c,--config CONFIG", "Path to config file", "--debug-log DEBUG_LOG",
                            "Write debug logs to this file (overrides config tui.debug_log)",
                            "-V,--version", "-h,--help"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
  std::ostringstream vout, verr;
  const char* version[] = {"quorell-tui", "-V"};
  parse_cli(2, version, vout, verr);
  // regex_match must cover the whole output, so an extra line or a missing newline fails. A text
  // such as "quorell-tui 1.2.3 (0a1b2c3d)" plus newline matches.
  EXPECT_TRUE(
      std::regex_match(vout.str(), std::regex(R"(quorell-tui \d+\.\d+\.\d+ \([0-9a-f]{8}\)\n)")))
      << vout.str();
  EXPECT_EQ(vout.str(), "quorell-tui " + version_text() + "\n");
  EXPECT_NE(text.find("--connect"), std::string::npos) << text;
}

TEST(CommandLine, ConnectIsAFlag) {
  std::ostringstream out, err;
  // "-c" directly after --connect shows that the flag takes no value: otherwise it would swallow
  // "-c" and config would not become "x.toml".
  const char* with[] = {"quorell-tui", "--connect", "-c", "x.toml"};
  CliOutcome got = parse_cli(4, with, out, err);
  ASSERT_TRUE(got.cli);
  EXPECT_TRUE(got.cli->connect);
  EXPECT_EQ(got.cli->config, "x.toml");
  const char* without[] = {"quorell-tui"};
  got = parse_cli(1, without, out, err);
  ASSERT_TRUE(got.cli);
  EXPECT_FALSE(got.cli->connect);
}

class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory named after the running test keeps the files of one test out of the way of the
    // others.
    dir_ = fs::path(testing::test_home()) /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
  }
  fs::path dir_;
};

TEST_F(ConfigLoadTest, FailuresCarryThePathAndTheCause) {
  const std::string missing = (dir_ / "nope.toml").string();
  // The bytes ff and fe cannot occur in UTF-8, so reading fails before the TOML is looked at.
  write_text(dir_ / "bad-utf8.toml", "[broker]\nbase_url = \"\xff\xfe\"\n");
  write_text(dir_ / "bad.toml", "[broker\n");
  const std::string unreadable = (dir_ / "bad-utf8.toml").string();
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {missing, "config error: Config file not found: " + missing +
                    ". Copy config.example.toml to " + missing},
      {dir_.string(), "config error: Failed to read " + dir_.string() + ": Is a directory"},
      {unreadable,
       "config error: Failed to read " + unreadable + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = load_config(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Config);
    EXPECT_EQ(got.error().display(), c.expected);
  }
  const std::string bad = (dir_ / "bad.toml").string();
  auto parse = load_config(bad);
  ASSERT_FALSE(parse.has_value());
  // Parsing the same text directly supplies the parser's own message, so the test fixes only the
  // path and prefix put around it and not the parser's wording.
  auto reader = Config::parse("[broker\n");
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(parse.error().display(),
            "config error: Failed to parse " + bad + ": " + reader.error());
}

TEST_F(ConfigLoadTest, PathIsTakenVerbatimOrDefaultsUnderHome) {
  HomeGuard guard;
  setenv("HOME", "/home/someone", 1);
  // A tilde in a given path stays as typed even though HOME is set, unlike in debug log paths,
  // which are expanded.
  EXPECT_EQ(choose_config_path(Cli{"~/c.toml", std::nullopt, false, std::nullopt}).value(),
            "~/c.toml");
  EXPECT_EQ(choose_config_path(Cli{}).value(), "/home/someone/.config/quorell/config.toml");
  // Only the default path needs HOME, so its absence is an error just when no path was given.
  unsetenv("HOME");
  auto none = choose_config_path(Cli{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "config error: Cannot determine home directory");
}

TEST_F(ConfigLoadTest, CredentialsMoveToTheStoreOnlyWhenBothAreGiven) {
  struct Case {
    const char* name;
    std::string credentials;
    bool stored;
  };
  // The storing case must stay last. load_credentials takes no path, so all cases look at the same
  // store, and the first two expect it to be empty.
  const Case cases[] = {
      {"only-user", "username = \"u1\"\n", false},
      {"empty-password", "username = \"u2\"\npassword = \"\"\n", false},
      {"both", "username = \"trader\"\npassword = \"s3cret\"\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.name) + ".toml");
    const std::string text =
        "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://dx.example\"\n" + c.credentials;
    write_text(path, text);
    auto config = load_config(path.string());
    ASSERT_TRUE(config.has_value()) << config.error().display();
    hand_over_credentials(*config, path.string());
    // The in-memory copy is cleared in every case, including those where nothing was stored.
    EXPECT_FALSE(config->broker.username.has_value());
    EXPECT_FALSE(config->broker.password.has_value());
    const std::string after = read_text(path);
    auto creds = load_credentials();
    if (c.stored) {
      ASSERT_TRUE(creds.has_value());
      EXPECT_EQ(creds->username, "trader");
      EXPECT_EQ(creds->password, "s3cret");
      EXPECT_EQ(after.find("s3cret"), std::string::npos) << after;
      EXPECT_EQ(after.find("trader"), std::string::npos) << after;
      // Loading the rewritten file again proves that removing the two keys left valid TOML with
      // the other broker settings intact.
      auto reread = load_config(path.string());
      ASSERT_TRUE(reread.has_value());
      EXPECT_EQ(reread->broker.settings_of<DxTradeSettings>().base_url, "https://dx.example");
    } else {
      EXPECT_FALSE(creds.has_value());
      // Without a complete pair the file must stay byte for byte as the user wrote it.
      EXPECT_EQ(after, text);
    }
  }
}

TEST(DebugLogPath, TildeExpandsAgainstHome) {
  HomeGuard guard;
  struct Case {
    const char* home;  // nullptr: unset
    const char* path;
    const char* expected;
  };
  // Only a leading "~/" is replaced. "~other" and a tilde inside the path stay as they are, and
  // with HOME unset the home part becomes ".".
  const Case cases[] = {
      {"/h", "~/x/y.log", "/h/x/y.log"},          {nullptr, "~/x/y.log", "./x/y.log"},
      {"/h", "/var/log/q.log", "/var/log/q.log"}, {"/h", "~other/q.log", "~other/q.log"},
      {"/h", "rel/~/q.log", "rel/~/q.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.home != nullptr)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(expand_debug_log_path(c.path), c.expected);
  }
}

TEST(DebugLogPath, CommandLineWinsAndAnUnopenablePathKeepsTheOldFile) {
  HomeGuard guard;
  const fs::path home = fs::path(testing::test_home()) / "dbg-home";
  setenv("HOME", home.c_str(), 1);
  Config config;
  config.tui.debug_log = "~/from-config/log.txt";
  // Both sources name a file and the command line's must win. Its missing parent directories are
  // created on the way.
  open_debug_log(Cli{std::nullopt, "~/from-cli/deep/log.txt", false, std::nullopt}, config);
  debug_line("first\n");
  // A path below a regular file cannot be created: the slot keeps its file.
  write_text(home / "blocker", "");
  init_debug_log("~/blocker/sub/log.txt");
  debug_line("second\n");
  close_debug_log();
  // After the close the slot is empty, so this line is dropped without an error and must not show
  // up in the file.
  debug_line("dropped\n");
  EXPECT_EQ(read_text(home / "from-cli/deep/log.txt"), "first\nsecond\n");
  // The losing path must not even have its directory created.
  EXPECT_FALSE(fs::exists(home / "from-config"));
  EXPECT_FALSE(fs::exists(home / "blocker/sub"));

  // With no path on the command line the configured one is used, which also shows that the slot
  // can be opened again after a close.
  open_debug_log(Cli{}, config);
  debug_line("third\n");
  close_debug_log();
  EXPECT_EQ(read_text(home / "from-config/log.txt"), "third\n");
}

}  // namespace
}  // namespace quorell::tui
