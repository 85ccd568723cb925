#pragma once
// The loopback HTTP/1.1 client: one blocking request per fresh TCP connection ("http" only,
// "Connection: close"), bounded by a deadline of at least 50 ms, a 64 KiB header block and a
// 32 MiB body. Nothing here logs or produces a message: a failed request yields no response and
// a failed probe false; the callers decide what to report. The BackendState methods of this
// module are declared in app_types.hpp.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace backend::http {

inline constexpr std::chrono::milliseconds MIN_TIMEOUT{50};
inline constexpr std::uint16_t FALLBACK_PORT = 80;
inline constexpr std::size_t READ_CHUNK_BYTES = 4096;
inline constexpr std::size_t MAX_HEADER_BYTES = 65'536;
inline constexpr std::size_t MAX_BODY_BYTES = 33'554'432;
inline constexpr std::uint64_t START_TIME_TIMEOUT_MS = 1800;
inline constexpr std::string_view START_TIME_PATH = "/api/stat/start-time";
inline constexpr std::string_view SESSION_HEADER = "X-Velmora-Desktop-Session";
inline constexpr std::string_view DESKTOP_SESSION_PATH = "/api/v1/auth/desktop-session";
inline constexpr std::uint64_t DESKTOP_SESSION_TIMEOUT_MS = 2500;

// Reads one reply from a connected socket until the peer closes, the reply is complete or the
// deadline passes. No response on a read error, a passed deadline or an oversized reply.
[[nodiscard]] std::optional<std::string> read_http_response_bytes(
    int fd, std::chrono::steady_clock::time_point deadline);

// None for a token holding CR or LF, or one that is blank; else the token trimmed.
[[nodiscard]] std::optional<std::string> sanitize_authorization_token(std::string_view token);

// 127.0.0.0/8, ::1, or an IPv4-mapped IPv6 address in 127.0.0.0/8.
[[nodiscard]] bool is_loopback_address(const sockaddr* address) noexcept;

// The host text handed to the resolver: an IPv6 literal without its brackets.
[[nodiscard]] std::string resolver_host(std::string_view url_host);

}  // namespace backend::http
