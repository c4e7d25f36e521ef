// The login in the desktop secret service, through libsecret. The terminal's
// thread (the editor's save, the start-up move) and the connection thread
// (the login) both call it; one mutex lets a single call reach the service
// at a time, and each call has a deadline, because a locked collection makes
// the service ask the user on the desktop and that question may never be
// answered.
#include <libsecret/secret.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "secret_service_store.hpp"

namespace quorell::secret_service {
namespace {

// Long enough for a person to type the collection's password in the
// desktop's unlock dialog; after it the call is cancelled and says so.
constexpr std::chrono::seconds CALL_LIMIT{60};

constexpr const char* SERVICE = "quorell";

// Why one call at a time: a call on a locked collection makes the desktop
// show its unlock dialog, and the editor's save and the connection thread's
// login calling at once would put up two dialogs for the same collection.
// Each call's deadline starts once it holds this lock, so waiting behind
// another call's dialog does not use it up. The lock orders calls and
// guards no value, which is why it is a plain mutex and not a Guarded.
std::mutex g_calls;

const SecretSchema* schema() {
  // The name lets other tools (seahorse, secret-tool) show what the entries
  // belong to; the attributes are what lookups match on.
  static const SecretSchema SCHEMA = [] {
    SecretSchema s{};
    s.name = "com.tavrin.quorell.Login";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &SCHEMA;
}

// A GCancellable that cancels itself when CALL_LIMIT has passed: the call it
// is handed to then ends with G_IO_ERROR_CANCELLED.
class CallDeadline {
 public:
  CallDeadline()
      : cancellable_(g_cancellable_new()), watchdog_([this](std::stop_token stop) { watch(stop); }) {}
  ~CallDeadline() {
    watchdog_.request_stop();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

 private:
  void watch(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // Ends at the limit, or at once when the call is over and stop is asked.
    (void)wake_.wait_for(lock, stop, CALL_LIMIT, [] { return false; });
    if (!stop.stop_requested()) g_cancellable_cancel(cancellable_);
  }

  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread watchdog_;  // last: it uses the members above
};

std::string call_error(GError* error, const CallDeadline& deadline) {
  std::string text = deadline.expired()
                         ? fmt::format("the secret service did not answer within {} seconds",
                                       CALL_LIMIT.count())
                         : std::string(error->message);
  g_error_free(error);
  return text;
}

}  // namespace

bool built() { return true; }

tl::expected<std::optional<std::string>, std::string> read_entry(std::string_view entry) {
  const std::string name(entry);
  std::lock_guard calls(g_calls);
  CallDeadline deadline;
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &error,
                                                          "service", SERVICE, "entry",
                                                          name.c_str(), nullptr);
  if (error != nullptr) return tl::unexpected(call_error(error, deadline));
  if (value == nullptr) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes, length);
  // libsecret keeps the value in memory it wipes when the last reference goes.
  secret_value_unref(value);
  return std::optional<std::string>(std::move(text));
}

tl::expected<void, std::string> write_entry(std::string_view entry, const std::string& value) {
  const std::string name(entry);
  const std::string label = fmt::format("quorell-tui {}", entry);
  std::lock_guard calls(g_calls);
  CallDeadline deadline;
  // The exact bytes with their length, so any text is stored as typed.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                         "text/plain");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, deadline.cancellable(), &error,
      "service", SERVICE, "entry", name.c_str(), nullptr);
  secret_value_unref(secret);
  if (error != nullptr) return tl::unexpected(call_error(error, deadline));
  if (stored == FALSE) return tl::unexpected(std::string("the secret service refused the entry"));
  return {};
}

}  // namespace quorell::secret_service
