// Start-up: configuration loading and the credential hand-over.
#include "startup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "credentials.hpp"
#include "diagnostics.hpp"
#include "text_utf8.hpp"

namespace quorell::tui {

namespace {

// Reads the whole file; the error is the operating system's text.
tl::expected<std::string, std::string> read_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program the process may later exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::system_category().message(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is tried again.
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      std::string message = std::system_category().message(errno);
      ::close(fd);
      return tl::unexpected(message);
    }
    // Zero marks the end of the file, so an empty file gives an empty string, not an error.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<std::string> choose_config_path(const Cli& cli) {
  if (cli.config) return *cli.config;
  return default_config_path();
}

Result<Config> load_config(const std::string& path) {
  struct stat info {};
  // Checked ahead of the read so that a missing file gets the hint about the example instead of
  // the bare system text.
  if (::stat(path.c_str(), &info) != 0)
    return fail(Error::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
  auto text = read_file(path);
  if (!text) return fail(Error::config(fmt::format("Failed to read {}: {}", path, text.error())));
  // Runs before the parser, so bad bytes are reported as a read failure, not as a syntax error.
  if (!is_well_formed_utf8(*text))
    return fail(
        Error::config(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path)));
  auto config = Config::parse(*text);
  if (!config)
    return fail(Error::config(fmt::format("Failed to parse {}: {}", path, config.error())));
  return std::move(*config);
}

void hand_over_credentials(Config& config, const std::string& path) {
  std::optional<std::string> username = std::move(config.broker.username);
  std::optional<std::string> password = std::move(config.broker.password);
  // Moving from an optional leaves it engaged with a moved-from string; only reset makes the field
  // absent.
  config.broker.username.reset();
  config.broker.password.reset();
  // A username with an empty password, for example, still leaves config without either, while
  // store and file stay untouched.
  if (!username || !password || username->empty() || password->empty()) {
    if (password) wipe_secret(*password);
    return;
  }
  const bool stored = save_credentials(*username, *password).has_value();
  wipe_secret(*password);
  if (!stored) return;
  // Only once the store holds them may the file lose them.
  (void)Config::save(config, path);
}

// Takes the loaded Config, so it has to follow load_config even when the command line names the
// log.
void open_debug_log(const Cli& cli, const Config& config) {
  if (cli.debug_log)
    init_debug_log(*cli.debug_log);
  else if (config.tui.debug_log)
    init_debug_log(*config.tui.debug_log);
}

}  // namespace quorell::tui
