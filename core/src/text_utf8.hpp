// UTF-8 checks shared by the JSON writer, the debug forms and the reading of
// QUORELL_DEBUG. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorell {

// Decodes the code point that starts at text[pos] and advances pos past it.
// An ill-formed sequence (bad lead byte, missing or bad continuation byte,
// overlong form, surrogate, beyond U+10FFFF) gives nullopt and advances pos by
// one byte, so callers can replace or escape that byte and go on.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_well_formed_utf8(std::string_view text);

}  // namespace quorell
