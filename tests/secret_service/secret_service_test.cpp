// The desktop secret service as the credential store. SecretServiceStore
// runs against the private service of with_secret_service.sh (its own D-Bus
// bus and GNOME Keyring daemon in a throwaway directory) and skips, saying
// why, anywhere else, so it can never reach the user's own secret service.
// SecretServiceAbsent runs with a bus address where nothing listens (or in a
// build without libsecret): every call fails at once with the cause, and
// that is never taken for a missing login.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app.hpp"
#include "credentials.hpp"
#include "secret_service_store.hpp"

#ifdef QUORELL_TEST_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace quorell {
namespace {

using tui::App;
using tui::CancelFlag;
using tui::Connectors;
using tui::MISSING_SECRET_SERVICE_EDITOR_TEXT;
using tui::MISSING_SECRET_SERVICE_TEXT;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The schema a tool like secret-tool would use: attributes only, any schema
// name. The program's entries must be found and cleared through it.
#ifdef QUORELL_TEST_LIBSECRET
const SecretSchema* by_attributes() {
  static const SecretSchema SCHEMA = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &SCHEMA;
}

void clear_entry(const char* entry) {
  GError* error = nullptr;
  (void)secret_password_clear_sync(by_attributes(), nullptr, &error, "service", "quorell", "entry",
                                   entry, nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
}

std::string lookup_by_attributes(const char* entry) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(by_attributes(), nullptr, &error, "service", "quorell",
                                             "entry", entry, nullptr);
  if (error != nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return "error: " + text;
  }
  if (value == nullptr) return "(none)";
  std::string text = value;
  secret_password_free(value);
  return text;
}
#endif

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secret_service::built()) GTEST_SKIP() << "this build has no libsecret";
    const std::string bus = env("QUORELL_TEST_SECRET_BUS");
    if (bus.empty() || bus != env("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no private secret service: run through "
                      "tests/secret_service/with_secret_service.sh with dbus-run-session and "
                      "gnome-keyring-daemon installed (scripts/install-deps.sh)";
    }
    set_credential_store(CredentialStore::SecretService);
  }
  void TearDown() override { set_credential_store(CredentialStore::Keyring); }
};

TEST_F(SecretServiceStore, EveryLoginComesBackExactly) {
  struct Case {
    const char* name;
    std::string username;
    std::string password;
  };
  const Case cases[] = {
      {"plain", "trader", "hunter2"},
      {"empty user name", "", "pw"},
      {"empty password", "trader", ""},
      {"UTF-8", "třader ✓", "pässwörd 😀"},
      {"NUL bytes", std::string("a\0b", 3), std::string("\0lead", 5)},
      {"long", std::string(300, 'u'), std::string(4096, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = save_credentials(c.username, c.password);
    ASSERT_TRUE(saved.has_value()) << saved.error().display();
    auto loaded = load_credentials();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(loaded->username, c.username);
    EXPECT_EQ(loaded->password, c.password);
  }
}

#ifdef QUORELL_TEST_LIBSECRET
// One item per entry, replaced in place, under the attributes other tools
// look for (secret-tool lookup service quorell entry password).
TEST_F(SecretServiceStore, ASecondSaveReplacesTheFirstUnderTheDocumentedAttributes) {
  ASSERT_TRUE(save_credentials("first", "one").has_value());
  ASSERT_TRUE(save_credentials("second", "two").has_value());
  EXPECT_EQ(lookup_by_attributes("username"), "second");
  EXPECT_EQ(lookup_by_attributes("password"), "two");
  clear_entry("password");
  EXPECT_EQ(lookup_by_attributes("password"), "(none)") << "more than one password item was stored";
}

TEST_F(SecretServiceStore, AMissingLoginIsSaidToBeMissing) {
  for (const char* gone : {"username", "password"}) {
    SCOPED_TRACE(gone);
    ASSERT_TRUE(save_credentials("trader", "pw").has_value());
    clear_entry(gone);
    auto loaded = load_credentials();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(),
              std::string("Failed to load ") + gone + " from the secret service: No such entry stored");
    EXPECT_TRUE(is_missing_credentials(loaded.error()));
  }
}

// Connecting with nothing stored says that the secret service holds no login
// and opens the editor on the user-name field, as it does for the keyring.
TEST_F(SecretServiceStore, ConnectingWithoutALoginOpensTheEditor) {
  clear_entry("username");
  App app;
  app.config.broker.choose(BrokerType::DxTrade);
  app.config.broker.credential_store = CredentialStore::SecretService;
  app.connectors = Connectors{[](const Config&, const CancelFlag&) -> Result<BrokerSession> {
                                auto credentials = load_credentials();
                                if (!credentials) return fail(credentials.error());
                                return fail(Error::login("unexpected"));
                              },
                              nullptr};
  tui::start_connect(app);
  // The bound only keeps a broken build from hanging; nothing is timed.
  for (int i = 0; i < 5000 && app.connecting; ++i) {
    tui::advance(app);
    if (app.connecting) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(app.connecting) << "connection attempt never settled";
  EXPECT_EQ(app.status_message, MISSING_SECRET_SERVICE_TEXT);
  const tui::ConfigEditor* editor = app.popup.as<tui::ConfigEditor>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->field, 2);
  EXPECT_EQ(editor->error, MISSING_SECRET_SERVICE_EDITOR_TEXT);
}
#endif

// The two stores are apart: the selector decides which one every call uses.
TEST_F(SecretServiceStore, TheKeyringAndTheSecretServiceHoldTheirOwnLogins) {
  ASSERT_TRUE(save_credentials("in-secret-service", "s").has_value());
  set_credential_store(CredentialStore::Keyring);
  ASSERT_TRUE(save_credentials("in-keyring", "k").has_value());
  auto from_keyring = load_credentials();
  ASSERT_TRUE(from_keyring.has_value());
  EXPECT_EQ(from_keyring->username, "in-keyring");
  set_credential_store(CredentialStore::SecretService);
  auto from_service = load_credentials();
  ASSERT_TRUE(from_service.has_value());
  EXPECT_EQ(from_service->username, "in-secret-service");
  EXPECT_EQ(from_service->password, "s");
}

class SecretServiceAbsent : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only where the bus is known to be absent, so nothing reaches the user's
    // own secret service.
    if (secret_service::built() &&
        (env("QUORELL_TEST_NO_SECRET_BUS") != "1" ||
         env("DBUS_SESSION_BUS_ADDRESS").rfind("unix:path=/nonexistent/", 0) != 0)) {
      GTEST_SKIP() << "needs the bus address where nothing listens that ctest sets "
                      "(QUORELL_TEST_NO_SECRET_BUS=1)";
    }
    set_credential_store(CredentialStore::SecretService);
  }
  void TearDown() override { set_credential_store(CredentialStore::Keyring); }
};

TEST_F(SecretServiceAbsent, EveryCallFailsWithItsCauseAndNoLoginIsAssumedMissing) {
  const std::string cause_prefix =
      secret_service::built() ? "" : std::string(secret_service::NOT_BUILT);
  auto saved = save_credentials("trader", "pw");
  ASSERT_FALSE(saved.has_value());
  const std::string save_prefix = "Failed to save username to the secret service: ";
  EXPECT_EQ(saved.error().text().substr(0, save_prefix.size()), save_prefix)
      << saved.error().text();
  EXPECT_GT(saved.error().text().size(), save_prefix.size()) << "no cause given";

  auto loaded = load_credentials();
  ASSERT_FALSE(loaded.has_value());
  const std::string load_prefix = "Failed to load username from the secret service: ";
  EXPECT_EQ(loaded.error().text().substr(0, load_prefix.size()), load_prefix)
      << loaded.error().text();
  EXPECT_EQ(loaded.error().text().substr(load_prefix.size(), cause_prefix.size()), cause_prefix);
  EXPECT_GT(loaded.error().text().size(), load_prefix.size()) << "no cause given";
  // Unreachable is not "never saved": the editor must not open over it.
  EXPECT_FALSE(is_missing_credentials(loaded.error()));
}

}  // namespace
}  // namespace quorell
