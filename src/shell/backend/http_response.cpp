/*
 * Turns the raw bytes of one HTTP reply into its status code, its decoded body, a JSON value and
 * finally the backend's start time. split_header finds the header block, and the status is the
 * second white-space piece of the first line. The body is then cut by chunked decoding or by
 * Content-Length, or taken whole when neither is given. Each step returns nullopt on anything it
 * cannot read. parse_backend_start_time builds on parse_http_json_response, which builds on
 * parse_http_success_body.
 */
#include "backend/http_response.hpp"

#include <limits>
#include <vector>

#include "support/text.hpp"

namespace backend::http_response {

namespace {

constexpr std::string_view HEADER_END = "\r\n\r\n";

// Decodes one code point of valid UTF-8 at `pos`; returns it and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte fixes the length, and the clamp keeps a sequence cut off at the end of the text
  // in bounds. Example: C3 A9 gives length 2; 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is U+00E9.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  length = std::min(length, text.size() - pos);
  char32_t value = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += length;
  return value;
}

// Splits valid UTF-8 at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text) {
  // Example: "HTTP/1.1  200 OK" gives "HTTP/1.1", "200" and "OK"; the double space yields no empty
  // piece.
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  std::optional<std::size_t> start;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const bool blank = support::text::is_white_space(next_code_point(text, pos));
    if (blank && start) {
      pieces.push_back(text.substr(*start, here - *start));
      start.reset();
    } else if (!blank && !start) {
      start = here;
    }
  }
  if (start) {
    pieces.push_back(text.substr(*start));
  }
  return pieces;
}

// The header block up to and including the first CRLF CRLF, as text with invalid UTF-8 replaced,
// and the offset of the body.
struct HeaderSplit {
  std::string header_text;
  std::size_t body_offset = 0;
};

std::optional<HeaderSplit> split_header(std::string_view raw) {
  if (raw.size() < 4) {
    return std::nullopt;
  }
  const std::size_t end = raw.find(HEADER_END);
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t body_offset = end + HEADER_END.size();
  // The header text includes the CRLF CRLF itself. Invalid UTF-8 is replaced so that later steps
  // see valid UTF-8.
  return HeaderSplit{support::text::from_utf8_lossy(raw.substr(0, body_offset)), body_offset};
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // The check runs before multiplying, so value * 16 + digit never exceeds 2^64 - 1. Sixteen 'f'
    // digits fit; a seventeenth digit fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 16) {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Walks size line, data and CRLF in turn, appending each chunk's data. Example: "3", CRLF, "abc",
// CRLF, "0", CRLF, CRLF gives "abc".
std::optional<std::string> decode_chunked(std::string_view body) {
  std::string result;
  std::size_t pos = 0;
  while (true) {
    if (body.size() - pos < 2) {
      return std::nullopt;
    }
    const std::size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string_view::npos) {
      return std::nullopt;
    }
    std::string_view size_line = body.substr(pos, line_end - pos);
    // A size line that is not valid UTF-8 rejects the whole body.
    if (!support::text::is_valid_utf8(size_line)) {
      return std::nullopt;
    }
    if (const std::size_t semicolon = size_line.find(';'); semicolon != std::string_view::npos) {
      size_line = size_line.substr(0, semicolon);
    }
    const auto size = parse_hex_u64(support::text::trim(size_line));
    if (!size) {
      return std::nullopt;
    }
    // The zero-size chunk ends the body at once; trailer fields and the final CRLF are not
    // examined.
    if (*size == 0) {
      return result;
    }
    const std::size_t data_start = line_end + 2;
    const std::size_t available = body.size() - data_start;
    // available - 2 is computed only once available is at least 2, so it cannot wrap. The data and
    // its CRLF must fit in what remains.
    if (available < 2 || *size > available - 2) {
      return std::nullopt;
    }
    result.append(body.substr(data_start, static_cast<std::size_t>(*size)));
    const std::size_t after = data_start + static_cast<std::size_t>(*size);
    if (body.substr(after, 2) != "\r\n") {
      return std::nullopt;
    }
    pos = after + 2;
  }
}

}  // namespace

// Example: "HTTP/1.1 204 No Content" gives 204. A first line with one piece, or a second piece
// that parse_unsigned refuses, gives nullopt.
std::optional<std::uint16_t> parse_http_status_code_from_headers(std::string_view header_text) {
  if (header_text.empty()) {
    return std::nullopt;
  }
  std::string_view first_line = header_text.substr(0, header_text.find('\n'));
  if (first_line.ends_with('\r')) {
    first_line.remove_suffix(1);
  }
  const std::string fixed = support::text::from_utf8_lossy(first_line);
  const auto pieces = split_white_space(fixed);
  if (pieces.size() < 2) {
    return std::nullopt;
  }
  return support::text::parse_unsigned<std::uint16_t>(pieces[1]);
}

std::optional<std::uint16_t> parse_http_status_code(std::string_view raw) {
  const auto split = split_header(raw);
  if (!split) {
    return std::nullopt;
  }
  return parse_http_status_code_from_headers(split->header_text);
}

std::optional<std::string> parse_http_success_body(std::string_view raw) {
  const auto split = split_header(raw);
  if (!split) {
    return std::nullopt;
  }
  const auto status = parse_http_status_code_from_headers(split->header_text);
  // Only 2xx replies yield a body; a 404 carrying JSON still gives nullopt.
  if (!status || *status < 200 || *status > 299) {
    return std::nullopt;
  }
  const std::string_view body = raw.substr(split->body_offset);

  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::string_view headers = split->header_text;
  while (!headers.empty()) {
    const std::size_t newline = headers.find('\n');
    std::string_view line = headers.substr(0, newline);
    headers = newline == std::string_view::npos ? std::string_view() : headers.substr(newline + 1);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = support::text::trim(line.substr(0, colon));
    const std::string_view value = support::text::trim(line.substr(colon + 1));
    // Transfer-Encoding is a comma list, and any item equal to "chunked" in any case selects
    // chunked decoding, e.g. "gzip, chunked".
    if (support::text::equals_ignore_ascii_case(name, "transfer-encoding")) {
      std::string_view items = value;
      while (true) {
        const std::size_t comma = items.find(',');
        if (support::text::equals_ignore_ascii_case(support::text::trim(items.substr(0, comma)),
                                                    "chunked")) {
          chunked = true;
        }
        if (comma == std::string_view::npos) {
          break;
        }
        items = items.substr(comma + 1);
      }
    } else if (support::text::equals_ignore_ascii_case(name, "content-length")) {
      // An unreadable Content-Length rejects the whole reply. With several such headers, the last
      // one read wins.
      const auto length = support::text::parse_unsigned<std::uint64_t>(value);
      if (!length) {
        return std::nullopt;
      }
      content_length = length;
    } else if (support::text::equals_ignore_ascii_case(name, "content-encoding")) {
      // Any content coding other than empty or identity refuses the body, because it would need
      // decoding first.
      if (!value.empty() && !support::text::equals_ignore_ascii_case(value, "identity")) {
        return std::nullopt;
      }
    }
  }

  // Chunked framing takes precedence over Content-Length.
  if (chunked) {
    return decode_chunked(body);
  }
  if (content_length) {
    // A body shorter than the declared length is refused, and bytes past it are dropped.
    if (body.size() < *content_length) {
      return std::nullopt;
    }
    return std::string(body.substr(0, static_cast<std::size_t>(*content_length)));
  }
  return std::string(body);
}

std::optional<support::json::Value> parse_http_json_response(std::string_view raw) {
  const auto body = parse_http_success_body(raw);
  if (!body) {
    return std::nullopt;
  }
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
  auto value = support::json::Value::parse(*body, nullptr, false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

// Accepts only an object with status "ok" whose data object holds an integer start_time. A float,
// a string or a missing field gives nullopt.
std::optional<std::int64_t> parse_backend_start_time(const support::json::Value& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  const auto status = value.find("status");
  if (status == value.end() || !status->is_string() || status->get<std::string>() != "ok") {
    return std::nullopt;
  }
  const auto data = value.find("data");
  if (data == value.end() || !data->is_object()) {
    return std::nullopt;
  }
  const auto start_time = data->find("start_time");
  if (start_time == data->end()) {
    return std::nullopt;
  }
  // Unsigned is tested first so that a value above the int64 maximum is refused rather than cast;
  // 9223372036854775808 gives nullopt.
  if (start_time->is_number_unsigned()) {
    const auto unsigned_value = start_time->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (start_time->is_number_integer()) {
    return start_time->get<std::int64_t>();
  }
  return std::nullopt;
}

}  // namespace backend::http_response
