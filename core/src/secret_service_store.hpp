// The desktop secret service (the freedesktop Secret Service over D-Bus,
// through libsecret) as a place for the login: the alternative to the kernel
// keyring that survives reboots. Entries carry the attributes
// service = "quorell" and entry = "username" / "password".
//
// Optional at build time: a build without libsecret links the variant that
// answers every call with secret_service::NOT_BUILT. Safe from any thread:
// calls are serialised inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quorell::secret_service {

// The answer of every call in a build without libsecret.
inline constexpr std::string_view NOT_BUILT =
    "this build of quorell-tui has no secret service support (it was built without libsecret)";

// Whether this build can reach a secret service at all.
bool built();

// The stored text of one entry; nullopt when the service holds none. The
// error is the service's (or D-Bus's) own message, e.g. when no secret
// service runs in the session.
tl::expected<std::optional<std::string>, std::string> read_entry(std::string_view entry);

// Stores (or replaces) one entry in the service's default collection.
tl::expected<void, std::string> write_entry(std::string_view entry, const std::string& value);

}  // namespace quorell::secret_service
