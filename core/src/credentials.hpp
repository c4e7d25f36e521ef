// The credential store: user name and password of the DXtrade login, kept in
// the Linux kernel key-retention service under the service name "quorell",
// or, when the configuration asks for it, in the desktop's secret service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace quorell {

// Which keyring the store uses. Normal runs keep credentials where they
// outlive the terminal session that saved them; tests and the demo select
// the process's own session keyring so they never touch the user's entries.
enum class KeyringScope { User, Session };

// Selects the keyring for the rest of the process. Called by the test main
// and by the program's entry when the demo asks for an isolated store;
// normal runs never call it.
void set_keyring_scope(KeyringScope scope);
KeyringScope keyring_scope();

// Where the login is kept. The kernel keyring is always there but forgets
// persistent entries after days unused and at reboot; the desktop's secret
// service keeps them on disk, where one runs and the build has libsecret.
enum class CredentialStore { Keyring, SecretService };

// "keyring" or "secret_service", the configuration's names.
std::string_view to_string(CredentialStore store);
std::optional<CredentialStore> parse_credential_store(std::string_view text);

// Selects the store for the rest of the process: the program's entry sets
// the configured one before any thread starts; normal runs change it only
// there.
void set_credential_store(CredentialStore store);
CredentialStore credential_store();

struct Credentials {
  std::string username;
  std::string password;
};

Result<Credentials> load_credentials();

// Whether an error of load_credentials says the store holds no login: never
// saved, or forgotten (the kernel drops persistent-keyring entries after days
// unused and at reboot), as opposed to a store that could not be reached.
bool is_missing_credentials(const Error& error);

// Overwrites the text's bytes with zeros (in a way the compiler keeps) and
// empties it: for a password once the login has used it.
void wipe_secret(std::string& secret);
Result<void> save_credentials(const std::string& username, const std::string& password);

}  // namespace quorell
