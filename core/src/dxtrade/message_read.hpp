// Push envelopes read straight from the parser into their messages, without
// a JSON document in between. Pure; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "dxtrade/types.hpp"

namespace quorell::dxtrade {

// Reads one envelope into its message, with the outcome
// parse_envelope(text)->into_message() gives, when the text is plain (no
// diagnostics are written). nullopt when it is not: an error to word, an
// order list to weed out, anything unusual; the caller then takes the
// document way, which decides and words it.
std::optional<DxTradeMessage> read_message_direct(std::string_view text);

}  // namespace quorell::dxtrade
