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
#include "debug_log.hpp"

namespace quorell::tui {

namespace {

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

// Reads the whole file; the error is the operating system's text.
tl::expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::system_category().message(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string message = std::system_category().message(errno);
      ::close(fd);
      return tl::unexpected(message);
    }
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
  if (::stat(path.c_str(), &info) != 0)
    return fail(Error::config(
        fmt::format("Config file not found: {}. Copy config.example.toml to {}", path, path)));
  auto text = read_file(path);
  if (!text) return fail(Error::config(fmt::format("Failed to read {}: {}", path, text.error())));
  if (!valid_utf8(*text))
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
  config.broker.username.reset();
  config.broker.password.reset();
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

void open_debug_log(const Cli& cli, const Config& config) {
  if (cli.debug_log)
    init_debug_log(*cli.debug_log);
  else if (config.tui.debug_log)
    init_debug_log(*config.tui.debug_log);
}

}  // namespace quorell::tui
