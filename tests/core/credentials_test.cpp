// The credential store in the test binary's own session keyring (the shared
// test main selects it): round trips, the failure texts of each step, and the
// stored payloads as other keyring tools see them.
#include "credentials.hpp"

#include <gtest/gtest.h>
#include <keyutils.h>

#include <string>

namespace quorell {
namespace {

// Each test begins with an empty session keyring, since SetUp clears it before the body runs. The
// two helpers go through keyutils rather than the store, so a test can plant an entry the store
// did not write or see the exact bytes it did write.
class CredentialsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The scope is checked before anything
  // else, so no test saves credentials under another scope.
  void SetUp() override {
    ASSERT_EQ(keyring_scope(), KeyringScope::Session);
    ASSERT_EQ(keyctl_clear(KEY_SPEC_SESSION_KEYRING), 0);
  }

  // The return type is void because ASSERT macros return without a value. A failure ends only this
  // helper, and the calling test goes on.
  static void store_raw(const char* description, const std::string& payload) {
    ASSERT_GE(
        add_key("user", description, payload.data(), payload.size(), KEY_SPEC_SESSION_KEYRING), 0);
  }

  // The payload is copied by its length, so a stored single NUL comes back as one byte and not as
  // an empty text. keyctl_read_alloc allocates the buffer, and the caller has to free it.
  static std::string read_raw(const char* description) {
    const long key = keyctl_search(KEY_SPEC_SESSION_KEYRING, "user", description, 0);
    if (key < 0) return "<missing>";
    void* buffer = nullptr;
    const long length = keyctl_read_alloc(static_cast<key_serial_t>(key), &buffer);
    std::string payload(static_cast<const char*>(buffer), static_cast<size_t>(length));
    free(buffer);
    return payload;
  }
};

TEST_F(CredentialsTest, SavedCredentialsLoadBack) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  // The NUL cases give their lengths, because a plain C string would end at the first NUL. An
  // empty text and a text of one NUL must load back as different values.
  const Case cases[] = {
      {"plain", "u", "p"},
      {"empty user name and password", "", ""},
      {"non-ASCII and spaces", "Jörg Müller", "pässwörd with spaces ✓"},
      {"leading NUL byte", std::string("\0x", 2), std::string("\0", 1)},
  };
  // The keyring is not cleared between cases, so each later save also overwrites the entries of
  // the case before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_credentials(c.username, c.password).has_value());
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->username, c.username);
    EXPECT_EQ(loaded->password, c.password);
  }
}

// Reading a keyring gives the serial numbers of its keys, so two entries take 2 * 4 = 8 bytes. A
// save that added new keys instead of updating would give more.
TEST_F(CredentialsTest, SavingAgainReplacesBothEntries) {
  ASSERT_TRUE(save_credentials("first", "one").has_value());
  ASSERT_TRUE(save_credentials("second", "two").has_value());
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->username, "second");
  EXPECT_EQ(loaded->password, "two");
  // One key per entry, updated in place.
  EXPECT_EQ(keyctl_read(KEY_SPEC_SESSION_KEYRING, nullptr, 0),
            static_cast<long>(2 * sizeof(key_serial_t)));
}

TEST_F(CredentialsTest, EntriesAreReadableByOtherKeyringTools) {
  ASSERT_TRUE(save_credentials("trader", "").has_value());
  EXPECT_EQ(read_raw("quorell:username"), "trader");
  // The kernel refuses empty payloads, so an empty text is kept as one NUL.
  EXPECT_EQ(read_raw("quorell:password"), std::string("\0", 1));
}

// The user name is looked up first, so with nothing stored the error names the user name and says
// nothing of the password.
TEST_F(CredentialsTest, LoadFailsAtTheFirstMissingEntry) {
  struct Case {
    const char* name;
    bool store_username;
    bool store_password;
    std::string message;
  };
  const Case cases[] = {
      {"nothing stored", false, false,
       "config error: Failed to load username from keyring: Required key not available"},
      {"only the password", false, true,
       "config error: Failed to load username from keyring: Required key not available"},
      {"only the user name", true, false,
       "config error: Failed to load password from keyring: Required key not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so entries from the case before must be removed
    // here.
    ASSERT_EQ(keyctl_clear(KEY_SPEC_SESSION_KEYRING), 0);
    if (c.store_username) store_raw("quorell:username", "u");
    if (c.store_password) store_raw("quorell:password", "p");
    auto loaded = load_credentials();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Config);
    EXPECT_EQ(loaded.error().display(), c.message);
  }
}

TEST_F(CredentialsTest, SaveFailuresNameTheEntry) {
  // The kernel caps a "user" key's payload at 32767 bytes.
  const std::string too_long(40000, 'x');
  // 40000 bytes exceed the cap, so the first step fails and the password is never stored.
  auto user_fails = save_credentials(too_long, "p");
  ASSERT_FALSE(user_fails.has_value());
  EXPECT_EQ(user_fails.error().display(),
            "config error: Failed to save username to keyring: Invalid argument");
  EXPECT_EQ(read_raw("quorell:password"), "<missing>");

  auto password_fails = save_credentials("kept", too_long);
  ASSERT_FALSE(password_fails.has_value());
  EXPECT_EQ(password_fails.error().display(),
            "config error: Failed to save password to keyring: Invalid argument");
  // The user name stored by the first step stays stored.
  EXPECT_EQ(read_raw("quorell:username"), "kept");
}

}  // namespace
}  // namespace quorell
