#pragma once
// Reading the JSON text of one page call: {"command": <text>, "args": <any value>}.

#include <expected>
#include <string>
#include <string_view>

#include "framework/call_limits.hpp"
#include "framework/json.hpp"

namespace framework {

struct CallText {
    std::string command;
    Json args = Json::object(); // an empty object when the call has none
};

// The command and arguments of a call, or why the text is no call: CALL_TOO_LARGE_ERROR or
// CALL_TOO_DEEP_ERROR (both decided before anything is parsed), "the bridge message is not a JSON
// object" or "the bridge message names no command". A key given twice counts with its last value.
[[nodiscard]] std::expected<CallText, std::string_view> parse_call_text(std::string_view text);

} // namespace framework
