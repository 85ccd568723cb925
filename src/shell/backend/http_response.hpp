#pragma once
// Parsers of a raw HTTP/1.1 reply (status line, headers, blank line, body) as the loopback client
// returns it. Each parser finds the header end again and is independent of the others; none of
// them produces a message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace backend::http_response {

// The status code of the reply, when it has a complete header block and a readable status line.
[[nodiscard]] std::optional<std::uint16_t> parse_http_status_code(std::string_view raw);
// The status code from the first line of a header text.
[[nodiscard]] std::optional<std::uint16_t> parse_http_status_code_from_headers(
    std::string_view header_text);
// The body of a 2xx reply: chunked transfer decoded, cut to its content length, identity coding
// only. None for any other status and for a broken or short body.
[[nodiscard]] std::optional<std::string> parse_http_success_body(std::string_view raw);
// The success body read as one JSON document.
[[nodiscard]] std::optional<support::json::Value> parse_http_json_response(std::string_view raw);
// data.start_time of {"status":"ok","data":{"start_time":<integer>}}.
[[nodiscard]] std::optional<std::int64_t> parse_backend_start_time(const support::json::Value& value);

}  // namespace backend::http_response
