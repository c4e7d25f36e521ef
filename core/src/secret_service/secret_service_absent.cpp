// The secret service in a build without libsecret: every call says so, in
// words the trader can act on (choose the kernel keyring, or a build with
// libsecret). Stateless, safe from any thread.
#include "secret_service_store.hpp"

namespace quorell::secret_service {

bool built() { return false; }

tl::expected<std::optional<std::string>, std::string> read_entry(std::string_view) {
  return tl::unexpected(std::string(NOT_BUILT));
}

tl::expected<void, std::string> write_entry(std::string_view, const std::string&) {
  return tl::unexpected(std::string(NOT_BUILT));
}

}  // namespace quorell::secret_service
