// The toolkit's failure value. The toolkit knows nothing of the program's own
// error kinds: a failure is the step that failed plus the system's message,
// and the program turns it into its own error where it calls the toolkit.
// Any thread may use these types.
#pragma once

#include <string>
#include <tl/expected.hpp>

namespace term {

struct Error {
  // The failed step and the system's message, e.g. "tcgetattr: Inappropriate ioctl for device".
  std::string text;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) {
  return tl::unexpected<Error>(Error{std::move(text)});
}

// A failure of a system call, described as "<step>: <strerror(errno)>".
Error system_error(const char* step, int err);

}  // namespace term
