// The user's persistent keyring, reached from a session keyring that does
// not link the user keyring. The child process runs in a user namespace of
// its own, where the kernel keeps separate user and persistent keyrings, so
// the test never sees or changes the real user's keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "credentials.hpp"

namespace quorell {
namespace {

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Child: 0 when saving and loading worked, 10+ for the step that failed.
int child_round_trip(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER) != 0) return 10;
  // Map the caller to root of the new namespace, as `unshare -r` does.
  if (!write_text("/proc/self/setgroups", "deny")) return 11;
  if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return 12;
  if (!write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return 13;
  // A fresh anonymous session keyring: it does not link the user keyring.
  if (keyctl_join_session_keyring(nullptr) < 0) return 14;
  set_keyring_scope(KeyringScope::User);
  if (!save_credentials("ns-user", "ns-password")) return 15;
  auto loaded = load_credentials();
  if (!loaded) return 16;
  if (loaded->username != "ns-user" || loaded->password != "ns-password") return 17;
  return 0;
}

TEST(PersistentKeyring, SavesFromASessionWithoutTheUserKeyring) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(child_round_trip(uid, gid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == 10) GTEST_SKIP() << "user namespaces are not available here";
  EXPECT_EQ(code, 0) << "step " << code << " failed (15: save, 16: load, 17: wrong values)";
}

}  // namespace
}  // namespace quorell
