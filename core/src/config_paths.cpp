// Where the program's files live: the settings directory and the data
// directory, following the XDG base-directory variables when they are set,
// and the creation of the private data directory. Reads the environment
// only; safe from any thread that does not change it.
#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "config.hpp"
#include "text_utf8.hpp"
#include "try.hpp"

namespace quorell {
namespace {

// A usable directory from the environment: set, valid text, and absolute.
// The XDG rules say a relative value is to be ignored, and an empty HOME
// would put files wherever the program was started.
std::optional<std::string> env_dir(const char* name, bool must_be_absolute) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !is_well_formed_utf8(value)) return std::nullopt;
  if (must_be_absolute && value[0] != '/') return std::nullopt;
  return std::string(value);
}

Result<std::string> base_dir(const char* xdg_variable, std::string_view under_home) {
  if (auto xdg = env_dir(xdg_variable, true))
    return (std::filesystem::path(*xdg) / "quorell").string();
  auto home = env_dir("HOME", false);
  if (!home) return fail(Error::config("Cannot determine home directory"));
  return (std::filesystem::path(*home) / under_home / "quorell").string();
}

}  // namespace

Result<std::string> config_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> data_dir() { return base_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> default_config_path() {
  return (std::filesystem::path(QUORELL_TRY(config_dir())) / "config.toml").string();
}

tl::expected<void, std::string> make_private_dir(const std::string& dir) {
  const std::filesystem::path path(dir);
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(ec.message());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected(std::system_category().message(errno));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return tl::unexpected(std::system_category().message(errno));
  if (!S_ISDIR(info.st_mode)) return tl::unexpected(std::string("not a directory"));
  return {};
}

}  // namespace quorell
