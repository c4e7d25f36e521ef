// The credential store over the Linux kernel key-retention service, or the
// desktop's secret service when that is the selected store. The terminal's
// thread and the connection thread both call it; the kernel serialises
// access to the keyrings, the secret service's calls are serialised in its
// own file, and the only state of our own is the two atomic selectors.
#include "credentials.hpp"

#include <fmt/format.h>
#include <keyutils.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "secret_service_store.hpp"

namespace quorell {
namespace {

// The one process-wide selector of where credentials live. It exists so that
// tests and the demo can point every reader and writer in the process (the
// connection thread included) at the session keyring before any thread starts,
// without threading a parameter through the broker contract. Normal runs never
// change it.
std::atomic<KeyringScope> g_scope{KeyringScope::User};
// Likewise the configured store: set once by the program's entry before any
// thread starts, then read by every credential call (the connection thread's
// login included). Passing it as a value would thread it through the broker
// contract and every connector for the sake of one setting fixed at start.
std::atomic<CredentialStore> g_store{CredentialStore::Keyring};

constexpr std::string_view KEY_TYPE = "user";
constexpr std::string_view SERVICE = "quorell";

std::string description(std::string_view entry) { return fmt::format("{}:{}", SERVICE, entry); }

// The store's own messages are the system's texts for the kernel's answers,
// e.g. "Required key not available" when an entry was never stored.
std::string store_message(int error) { return std::system_category().message(error); }

// The kernel refuses an empty payload for "user" keys, yet an empty user
// name is a value the editor may store. An empty text is kept as one NUL
// byte, and a text that itself begins with NUL gets one more in front, so
// every other text is stored exactly as typed and decoding stays unambiguous.
std::string encode_payload(const std::string& value) {
  if (value.empty() || value.front() == '\0') return std::string(1, '\0') + value;
  return value;
}

std::string decode_payload(std::string payload) {
  if (!payload.empty() && payload.front() == '\0') payload.erase(0, 1);
  return payload;
}

tl::expected<key_serial_t, int> target_keyring() {
  if (g_scope.load() == KeyringScope::Session) return KEY_SPEC_SESSION_KEYRING;
  // The user's persistent keyring outlives every login session of the user
  // (it expires only after days without use), so credentials saved from one
  // terminal are found by the next start in another. The session keyring would
  // lose them when the terminal's login session ends. Kernels without
  // persistent keyrings fall back to the user keyring, which lives as long as
  // the user has processes.
  //
  // The kernel lets a process write to and read from the persistent keyring
  // only while it possesses it: through a chain of links from its session
  // keyring. A login session's keyring usually links the user keyring, where
  // the first call links the persistent one; a session keyring made without
  // that link (`keyctl session`, some terminal multiplexers and services)
  // would leave it unreachable and every save refused. The second call links
  // it into the session keyring as well, which the process always possesses.
  const long persistent = keyctl_get_persistent(-1, KEY_SPEC_USER_KEYRING);
  if (persistent >= 0) {
    (void)keyctl_get_persistent(-1, KEY_SPEC_SESSION_KEYRING);
    return static_cast<key_serial_t>(persistent);
  }
  return KEY_SPEC_USER_KEYRING;
}

tl::expected<std::string, int> read_entry(std::string_view entry) {
  auto keyring = target_keyring();
  if (!keyring) return tl::unexpected(keyring.error());
  // Only the selected keyring (and keyrings linked into it) is searched, never
  // the process's whole keyring chain, so the session scope cannot see the
  // user's own entries.
  const long key = keyctl_search(*keyring, KEY_TYPE.data(), description(entry).c_str(), 0);
  if (key < 0) return tl::unexpected(errno);
  void* buffer = nullptr;
  const long length = keyctl_read_alloc(static_cast<key_serial_t>(key), &buffer);
  if (length < 0) return tl::unexpected(errno);
  std::string value =
      decode_payload(std::string(static_cast<const char*>(buffer), static_cast<size_t>(length)));
  // The payload may be the password: do not leave it in freed memory.
  explicit_bzero(buffer, static_cast<size_t>(length));
  std::free(buffer);
  return value;
}

tl::expected<void, int> write_entry(std::string_view entry, const std::string& value) {
  auto keyring = target_keyring();
  if (!keyring) return tl::unexpected(keyring.error());
  // add_key replaces the payload of an existing key with the same description.
  const std::string payload = encode_payload(value);
  const key_serial_t key = add_key(KEY_TYPE.data(), description(entry).c_str(), payload.data(),
                                   payload.size(), *keyring);
  if (key < 0) return tl::unexpected(errno);
  return {};
}

// How each store is named in messages: "Failed to load username from
// keyring: …" has always been the kernel keyring's wording.
std::string_view store_place(CredentialStore store) {
  return store == CredentialStore::SecretService ? "the secret service" : "keyring";
}

// The secret service's answer for an entry it does not hold: it has no
// error code of its own for that, only an empty lookup.
constexpr std::string_view NOT_STORED = "No such entry stored";

tl::expected<std::string, std::string> load_entry(CredentialStore store, std::string_view entry) {
  if (store == CredentialStore::SecretService) {
    auto value = secret_service::read_entry(entry);
    if (!value) return tl::unexpected(value.error());
    if (!*value) return tl::unexpected(std::string(NOT_STORED));
    return std::move(**value);
  }
  auto value = read_entry(entry);
  if (!value) return tl::unexpected(store_message(value.error()));
  return std::move(*value);
}

tl::expected<void, std::string> save_entry(CredentialStore store, std::string_view entry,
                                           const std::string& value) {
  if (store == CredentialStore::SecretService) return secret_service::write_entry(entry, value);
  auto saved = write_entry(entry, value);
  if (!saved) return tl::unexpected(store_message(saved.error()));
  return {};
}

}  // namespace

std::string_view to_string(CredentialStore store) {
  return store == CredentialStore::SecretService ? "secret_service" : "keyring";
}

std::optional<CredentialStore> parse_credential_store(std::string_view text) {
  if (text == "keyring") return CredentialStore::Keyring;
  if (text == "secret_service") return CredentialStore::SecretService;
  return std::nullopt;
}

void set_credential_store(CredentialStore store) { g_store.store(store); }

CredentialStore credential_store() { return g_store.load(); }

void set_keyring_scope(KeyringScope scope) { g_scope.store(scope); }

KeyringScope keyring_scope() { return g_scope.load(); }

Result<Credentials> load_credentials() {
  const CredentialStore store = g_store.load();
  Credentials credentials;
  auto username = load_entry(store, "username");
  if (!username) {
    return fail(Error::config(fmt::format("Failed to load username from {}: {}",
                                          store_place(store), username.error())));
  }
  credentials.username = std::move(*username);
  auto password = load_entry(store, "password");
  if (!password) {
    return fail(Error::config(fmt::format("Failed to load password from {}: {}",
                                          store_place(store), password.error())));
  }
  credentials.password = std::move(*password);
  return credentials;
}

bool is_missing_credentials(const Error& error) {
  if (error.kind() != ErrorKind::Config) return false;
  const std::string_view text = error.text();
  for (CredentialStore store : {CredentialStore::Keyring, CredentialStore::SecretService}) {
    for (std::string_view entry : {"username", "password"}) {
      const std::string prefix =
          fmt::format("Failed to load {} from {}: ", entry, store_place(store));
      if (text.substr(0, prefix.size()) != prefix) continue;
      const std::string_view cause = text.substr(prefix.size());
      if (store == CredentialStore::SecretService) return cause == NOT_STORED;
      for (int code : {ENOKEY, EKEYEXPIRED, EKEYREVOKED}) {
        if (cause == store_message(code)) return true;
      }
    }
  }
  return false;
}

void wipe_secret(std::string& secret) {
  // The whole capacity: bytes past size() may hold an earlier, longer value.
  if (secret.capacity() > 0) explicit_bzero(secret.data(), secret.capacity());
  secret.clear();
}

Result<void> save_credentials(const std::string& username, const std::string& password) {
  const CredentialStore store = g_store.load();
  if (auto saved = save_entry(store, "username", username); !saved) {
    return fail(Error::config(fmt::format("Failed to save username to {}: {}", store_place(store),
                                          saved.error())));
  }
  if (auto saved = save_entry(store, "password", password); !saved) {
    return fail(Error::config(fmt::format("Failed to save password to {}: {}", store_place(store),
                                          saved.error())));
  }
  return {};
}

}  // namespace quorell
