// Shared entry point of every test binary. Before any test (and before any
// thread) starts, it moves the process into a fresh session keyring and points
// HOME at a throwaway directory, so no test can read or overwrite the user's
// configuration, journal or credentials.
#include <gtest/gtest.h>
#include <keyutils.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "credentials.hpp"
#include "test_support.hpp"

namespace {
std::string g_home;
}

namespace quorell::testing {
const std::string& test_home() { return g_home; }
}  // namespace quorell::testing

int main(int argc, char** argv) {
  if (keyctl_join_session_keyring(nullptr) < 0) {
    std::perror("keyctl_join_session_keyring");
    return 1;
  }
  // The fresh session keyring alone does not isolate the store: normal runs
  // write to the user's persistent keyring, which every session can reach.
  quorell::set_keyring_scope(quorell::KeyringScope::Session);
  char tmpl[] = "/tmp/quorell-test-home-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_home = tmpl;
  setenv("HOME", g_home.c_str(), 1);
  // The standard-place variables would point past HOME at the user's files.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_HOME");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
  return rc;
}
