// Writing the configuration file. The terminal's thread calls this at start
// (when credentials move out of the file) and from the configuration editor.
//
// An existing file is edited rather than regenerated (config_edit.cpp), so
// the user's comments survive. The file is replaced atomically: the text goes to a temporary file
// in the same directory, is flushed to disk, and is renamed over the target. A crash, a full disk
// or a write error therefore leaves either the old file or the new one, never a truncated file that
// would stop the next start.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "config.hpp"
#include "config_text.hpp"
#include "try.hpp"

namespace quorell {
namespace {

namespace fs = std::filesystem;

std::string os_message(int error) { return std::system_category().message(error); }

// Closes the descriptor and removes the temporary file unless the rename
// consumed it.
class TempFile {
 public:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  // Closes now so that a failing close (a delayed write error) is seen.
  bool close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }
  void mark_renamed() { renamed_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool renamed_ = false;
};

tl::expected<void, int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Opens a fresh temporary file beside the target. New files get the usual
// 0666 less the umask; a replaced file keeps its own permission bits.
tl::expected<int, int> open_temp(const fs::path& target, fs::path& temp_path) {
  // Process-wide on purpose: two saves at once (the editor and the
  // credential hand-over) in one process must never pick the same name.
  static std::atomic<unsigned> counter{0};
  const fs::path dir = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        fmt::format(".{}.{}.{}.tmp", target.filename().string(), ::getpid(), counter.fetch_add(1));
    temp_path = dir.empty() ? fs::path(name) : dir / name;
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return tl::unexpected(errno);
  }
  return tl::unexpected(EEXIST);
}

tl::expected<void, int> replace_file(const fs::path& target, std::string_view text) {
  fs::path temp_path;
  const int fd = QUORELL_TRY(open_temp(target, temp_path));
  TempFile temp(fd, temp_path);

  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 &&
      ::fchmod(temp.fd(), existing.st_mode & 07777) != 0) {
    return tl::unexpected(errno);
  }
  if (auto written = write_all(temp.fd(), text); !written) return written;
  if (::fsync(temp.fd()) != 0) return tl::unexpected(errno);
  if (!temp.close()) return tl::unexpected(errno);
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return tl::unexpected(errno);
  temp.mark_renamed();

  // Make the rename itself durable; a failure here cannot undo the new file.
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// The current text of the file, when there is one that can be read.
std::optional<std::string> read_existing(const fs::path& target) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Result<void> Config::save(const Config& config, const std::optional<std::string>& path) {
  std::string shown;
  if (path && !path->empty()) {
    shown = *path;
  } else {
    shown = QUORELL_TRY(default_config_path());
  }

  // A configuration kept as a symbolic link (into a dotfiles repository, say)
  // is written where the link points, so the rename does not replace the link.
  fs::path target(shown);
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }

  const fs::path dir = target.parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) {
      return fail(Error::config(
          fmt::format("Failed to create config directory {}: {}", dir.string(), ec.message())));
    }
  }

  auto text = render_config_toml(config);
  if (!text)
    return fail(Error::config(fmt::format("Failed to serialize config: {}", text.error())));
  // The user's own file keeps its comments and layout: only what changed is
  // edited in it. A file that cannot be read or edited that way is written
  // whole.
  if (auto old_text = read_existing(target)) {
    if (auto edited = edit_config_text(*old_text, config)) text = std::move(*edited);
  }

  if (auto written = replace_file(target, *text); !written) {
    return fail(
        Error::config(fmt::format("Failed to write {}: {}", shown, os_message(written.error()))));
  }
  return {};
}

}  // namespace quorell
