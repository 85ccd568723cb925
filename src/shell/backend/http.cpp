/*
 * Carries out BackendState's HTTP requests and connection probes. A request parses the path
 * against the base URL, resolves the host, connects to the first usable address and sends one
 * request. It then reads the reply with read_http_response_bytes, all under one deadline. That
 * reader grows a single buffer and inspects the header block once to learn the framing. It stops
 * at peer close, at the declared length, or at the end of a chunked body tracked by
 * ChunkedFraming. Each failing step yields nullopt or false.
 */
#include "backend/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "backend/app_types.hpp"
#include "backend/http_response.hpp"
#include "support/fd.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace backend::http {

namespace {

using Clock = std::chrono::steady_clock;

using Socket = support::fd::UniqueFd;

struct AddrInfoDeleter {
  void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// AI_NUMERICSERV because the service is always the decimal port text. AF_UNSPEC lets one name
// yield both IPv4 and IPv6 addresses, which are tried in the resolver's order. Any resolver error
// gives a null list.
AddrInfoList resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) {
    return nullptr;
  }
  return AddrInfoList(result);
}

// A deadline already passed becomes zero rather than a negative time, so ppoll returns at once and
// the connect counts as timed out.
timespec to_timespec(Clock::duration duration) {
  const auto ns = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count(), 0);
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Never zero: a zero socket time-out would mean "wait forever".
timeval to_timeval(Clock::duration duration) {
  // Example: 1.5 s gives {1, 500000}; 300 ns rounds down to 0 µs and is raised to 1 µs.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  us = std::max<std::int64_t>(us, 1);
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Used with SO_RCVTIMEO and SO_SNDTIMEO so that the blocking recv and send calls on a connected
// socket cannot wait past the time left.
bool set_socket_timeout(int fd, int option, Clock::duration duration) {
  const timeval tv = to_timeval(duration);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Connects with a time-out; the socket is returned in blocking mode.
Socket connect_with_timeout(const addrinfo& address, Clock::duration timeout) {
  // Non-blocking so that connect returns at once with EINPROGRESS and the wait can be bounded by
  // ppoll. Close-on-exec keeps the socket out of child processes.
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         address.ai_protocol));
  if (!socket.valid()) {
    return Socket(-1);
  }
  // A zero return means the connection completed immediately, and the wait below is skipped.
  if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      return Socket(-1);
    }
    // The time left is recomputed on each pass, so a signal that interrupts ppoll does not restart
    // the full timeout.
    const auto deadline = Clock::now() + timeout;
    while (true) {
      pollfd entry{socket.get(), POLLOUT, 0};
      const timespec left = to_timespec(deadline - Clock::now());
      const int ready = ::ppoll(&entry, 1, &left, nullptr);
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      // Zero means the time ran out before the socket became writable.
      if (ready <= 0) {
        return Socket(-1);
      }
      break;
    }
    // Writability alone does not mean success: SO_ERROR holds the outcome of the pending connect,
    // for example ECONNREFUSED when nothing listens on the port.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return Socket(-1);
    }
  }
  // Later sends and receives are bounded by socket time-outs rather than by polling, so the
  // non-blocking flag is cleared here.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Socket(-1);
  }
  return socket;
}

// The same shape DesktopSessionSecret produces; any other text is never sent as the session
// header.
bool is_lower_hex_secret(std::string_view secret) {
  return secret.size() == 64 && std::ranges::all_of(secret, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What the reader learnt of the header block once it has arrived; computed once per reply.
struct HeaderInfo {
  // Index of the first body byte, just past the blank line.
  std::size_t body_offset = 0;
  bool chunked = false;
  // Absent when no line starts with "content-length:" or its value does not parse; a non-chunked
  // reply then ends only at peer close or the deadline.
  std::optional<std::uint64_t> content_length;
};

// The limits of the header block and the declared length; nullopt when the reply must be refused.
std::optional<HeaderInfo> inspect_header(std::string_view buffer, std::size_t header_end) {
  HeaderInfo info;
  // header_end indexes the CRLF CRLF, so the body starts 4 bytes later. For "HTTP/1.1 200 OK"
  // followed by CRLF CRLF, that is 15 + 4 = 19.
  info.body_offset = header_end + 4;
  if (info.body_offset > MAX_HEADER_BYTES) {
    return std::nullopt;
  }
  const std::string header_text = support::text::from_utf8_lossy(buffer.substr(0, info.body_offset));
  // The limit check: the first line with a colon whose name is "content-length" in any case.
  std::string_view lines = header_text;
  bool limit_line_seen = false;
  while (!lines.empty()) {
    const std::size_t newline = lines.find('\n');
    const std::string_view line = lines.substr(0, newline);
    lines = newline == std::string_view::npos ? std::string_view() : lines.substr(newline + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    // Only the first content-length line is checked, with its name trimmed and compared in any
    // case. A value that does not parse is not refused here.
    if (!limit_line_seen &&
        support::text::equals_ignore_ascii_case(support::text::trim(line.substr(0, colon)),
                                                "content-length")) {
      limit_line_seen = true;
      const auto declared = support::text::parse_unsigned<std::uint64_t>(
          support::text::trim(line.substr(colon + 1)));
      // Refusing as soon as the header arrives avoids reading up to the 32 MiB limit for a reply
      // that already declares more.
      if (declared && *declared > MAX_BODY_BYTES) {
        return std::nullopt;
      }
    }
  }
  // The completeness rule works on the lower-cased text.
  const std::string lower = support::text::to_ascii_lower(header_text);
  // A plain substring match: the header counts only when spelled with exactly one space after the
  // colon.
  info.chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  lines = lower;
  while (!lines.empty()) {
    const std::size_t newline = lines.find('\n');
    const std::string_view line = lines.substr(0, newline);
    lines = newline == std::string_view::npos ? std::string_view() : lines.substr(newline + 1);
    // Only a line that begins exactly "content-length:" counts, so a space before the colon or at
    // the line's start leaves the length unknown. The first such line wins.
    if (line.starts_with("content-length:")) {
      info.content_length = support::text::parse_unsigned<std::uint64_t>(
          support::text::trim(line.substr(std::string_view("content-length:").size())));
      break;
    }
  }
  return info;
}

// Follows the chunk framing of a chunked body as it arrives, so that the reply ends at its
// zero-size chunk and not at bytes inside a chunk's data that merely look like one. A body whose
// framing cannot be read ends at the first "0\r\n\r\n" anywhere in it; the parser then rejects it.
struct ChunkedFraming {
  static constexpr std::size_t MAX_SIZE_LINE_BYTES = 4096;
  // Offset of the next size line still to read. It is kept across calls, so each read resumes
  // where the last one stopped instead of starting over.
  std::size_t next_size_line = 0;
  // Where the fallback search for the terminator resumes.
  std::size_t scan_from = 0;
  // Once set, the chunk framing is no longer followed and only the fallback search runs.
  bool malformed = false;

  bool complete(std::string_view buffer) {
    while (!malformed) {
      const std::size_t line_end = buffer.find("\r\n", next_size_line);
      if (line_end == std::string_view::npos) {
        // A size line is a few bytes; one that runs on is not framing worth following, and giving
        // up on it keeps each read from scanning the same bytes again.
        if (buffer.size() - next_size_line > MAX_SIZE_LINE_BYTES) {
          malformed = true;
          break;
        }
        return false;
      }
      // Chunk extensions after ';' are dropped and a leading '+' is removed, because from_chars
      // rejects a sign. It accepts hex digits in either case.
      std::string_view size_line = buffer.substr(next_size_line, line_end - next_size_line);
      size_line = size_line.substr(0, size_line.find(';'));
      size_line = support::text::trim(size_line);
      if (size_line.starts_with('+')) {
        size_line.remove_prefix(1);
      }
      std::uint64_t size = 0;
      const auto [end, error] =
          std::from_chars(size_line.data(), size_line.data() + size_line.size(), size, 16);
      // An empty line, unparsed characters or a size beyond 64 bits marks the framing malformed.
      // Example: "1a;x=y" reads as 26.
      if (size_line.empty() || error != std::errc{} || end != size_line.data() + size_line.size()) {
        malformed = true;
        break;
      }
      const std::size_t data_start = line_end + 2;
      if (size == 0) {
        // The last chunk: complete once the (possibly empty) trailer section has ended.
        if (buffer.substr(data_start).starts_with("\r\n")) {
          return true;
        }
        // With trailer fields present, the body ends at the first blank line after the size line.
        return buffer.find("\r\n\r\n", line_end) != std::string_view::npos;
      }
      // The first test keeps size + 2 from overflowing. The data and its CRLF must both be present
      // before the next size line is sought. Example: size 5 at data_start 10 needs 17 bytes,
      // after which next_size_line is 17.
      if (size > buffer.size() || buffer.size() - data_start < size + 2) {
        return false;
      }
      next_size_line = data_start + static_cast<std::size_t>(size) + 2;
    }
    const std::size_t found = buffer.find("0\r\n\r\n", scan_from);
    if (found != std::string_view::npos) {
      return true;
    }
    // Backing up 4 bytes finds a 5-byte terminator whose first bytes arrived in an earlier read.
    // The caller's 5-byte minimum body keeps this from underflowing.
    scan_from = buffer.size() - 4;
    return false;
  }
};

}  // namespace

std::optional<std::string> read_http_response_bytes(int fd, Clock::time_point deadline) {
  std::string buffer;
  std::optional<HeaderInfo> header;
  ChunkedFraming chunked;
  char chunk[READ_CHUNK_BYTES];
  while (true) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::nullopt;
    }
    // The receive time-out is reset to the time left before every recv, so one blocking call
    // cannot outlast the deadline.
    if (!set_socket_timeout(fd, SO_RCVTIMEO, left)) {
      return std::nullopt;
    }
    ssize_t received = 0;
    do {
      received = ::recv(fd, chunk, sizeof chunk, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      return std::nullopt;
    }
    // On peer close, whatever has arrived is returned, complete or not; the parser decides whether
    // it is usable.
    if (received == 0) {
      if (buffer.empty()) {
        return std::nullopt;
      }
      return buffer;
    }
    buffer.append(chunk, static_cast<std::size_t>(received));
    // Data that arrives once the deadline has passed fails the request.
    if (Clock::now() >= deadline) {
      return std::nullopt;
    }
    // Fewer than 4 bytes cannot hold the CRLF CRLF that ends the header block.
    if (buffer.size() < 4) {
      continue;
    }
    if (!header) {
      // Until the header end is found, each read searches again from the start. More than 64 KiB
      // without it fails the request.
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (buffer.size() > MAX_HEADER_BYTES) {
          return std::nullopt;
        }
        continue;
      }
      header = inspect_header(buffer, end);
      if (!header) {
        return std::nullopt;
      }
      // Both framing offsets start at the first body byte.
      chunked.next_size_line = header->body_offset;
      chunked.scan_from = header->body_offset;
    }
    const std::size_t body_size = buffer.size() - header->body_offset;
    if (body_size > MAX_BODY_BYTES) {
      return std::nullopt;
    }
    if (header->chunked) {
      // Five bytes is the shortest chunked body: "0" followed by CRLF CRLF.
      if (body_size >= 5 && chunked.complete(buffer)) {
        return buffer;
      }
    } else if (header->content_length && body_size >= *header->content_length) {
      return buffer;
    }
  }
}

// CR or LF anywhere, even at the ends, rejects the token outright instead of being trimmed away,
// so it can never add a header line.
std::optional<std::string> sanitize_authorization_token(std::string_view token) {
  if (token.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view trimmed = support::text::trim(token);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_loopback_address(const sockaddr* address) noexcept {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) {
      return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      return v6->sin6_addr.s6_addr[12] == 127;
    }
  }
  return false;
}

// Example: "[::1]" gives "::1"; other hosts pass unchanged.
std::string resolver_host(std::string_view url_host) {
  if (url_host.size() >= 2 && url_host.front() == '[' && url_host.back() == ']') {
    return std::string(url_host.substr(1, url_host.size() - 2));
  }
  return std::string(url_host);
}

}  // namespace backend::http

using backend::http::Clock;

std::optional<std::string> BackendState::request_backend_response_bytes_internal(
    std::string_view base_url, std::string_view method, std::string_view path,
    std::uint64_t timeout_ms, std::optional<std::string_view> body,
    const BackendRequestOptions& options) {
  namespace http = backend::http;
  auto base = support::url::Url::parse(base_url);
  if (!base) {
    return std::nullopt;
  }
  // The path is parsed relative to the base URL. The result must be plain http with a non-empty
  // host.
  auto url = support::url::Url::parse(path, &*base);
  if (!url || url->scheme() != "http" || !url->has_host() || url->hostname().empty()) {
    return std::nullopt;
  }
  // A URL without a port uses 80.
  const std::uint16_t port = url->port().value_or(80);
  // The cap of 2^40 ms keeps the deadline arithmetic far from overflow, and the floor is
  // MIN_TIMEOUT, so timeout_ms 0 gives 50 ms. One deadline then covers connecting, sending and
  // reading.
  const auto timeout = std::max<std::chrono::milliseconds>(
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40)), http::MIN_TIMEOUT);
  const auto deadline = Clock::now() + timeout;

  const std::string host = url->hostname();
  const auto addresses = http::resolve(http::resolver_host(host), port);
  if (!addresses) {
    return std::nullopt;
  }
  http::Socket socket(-1);
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    // With loopback_only, every non-loopback address is skipped, so a host that resolves only
    // elsewhere yields no connection.
    if (options.loopback_only && !http::is_loopback_address(address->ai_addr)) {
      continue;
    }
    const auto left = deadline - Clock::now();
    // Once the deadline has passed, the remaining addresses are all skipped.
    if (left <= Clock::duration::zero()) {
      continue;
    }
    socket = http::connect_with_timeout(*address, left);
    if (socket.valid()) {
      break;
    }
  }
  if (!socket.valid()) {
    return std::nullopt;
  }
  // The time left after connecting bounds the send. A failure to set that time-out is ignored, and
  // the request is still sent.
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return std::nullopt;
  }
  (void)http::set_socket_timeout(socket.get(), SO_SNDTIMEO, left);

  // A URL with no path sends "/" as the request target.
  std::string path_part = url->pathname();
  if (path_part.empty()) {
    path_part.push_back('/');
  }
  // An empty query still sends its "?"; a fragment is never sent.
  const std::string target =
      url->query() ? fmt::format("{}?{}", path_part, *url->query()) : std::move(path_part);
  std::string authorization;
  // A token that fails sanitising is dropped, and the request goes out without Authorization.
  if (options.auth_token) {
    if (auto token = http::sanitize_authorization_token(*options.auth_token)) {
      authorization = fmt::format("Authorization: Bearer {}\r\n", *token);
    }
  }
  std::string session;
  // A secret not in the 64-lowercase-hex form is silently left out.
  if (options.session_secret && http::is_lower_hex_secret(*options.session_secret)) {
    session = fmt::format("{}: {}\r\n", http::SESSION_HEADER, *options.session_secret);
  }
  const std::string_view payload = body.value_or(std::string_view());
  // Content-Type and Content-Length are always sent, so a GET without a body carries
  // "Content-Length: 0". Connection: close lets the reader end the reply at peer close when no
  // length is given.
  const std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nAccept-Encoding: "
      "identity\r\nCache-Control: no-cache\r\nPragma: no-cache\r\nConnection: "
      "close\r\n{}{}Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      method, target, host, authorization, session, payload.size(), payload);
  if (!support::fd::send_all(socket.get(), request)) {
    return std::nullopt;
  }
  return http::read_http_response_bytes(socket.get(), deadline);
}

// Only checks that a TCP connection can be opened; no request is sent. Each address gets the full
// timeout, and loopback is not enforced.
bool BackendState::ping_backend(std::string_view url_text, std::uint64_t timeout_ms) {
  namespace http = backend::http;
  auto url = support::url::Url::parse(url_text);
  if (!url || !url->has_host() || url->hostname().empty()) {
    return false;
  }
  const std::uint16_t port = url->effective_port().value_or(http::FALLBACK_PORT);
  const auto addresses = http::resolve(http::resolver_host(url->hostname()), port);
  if (!addresses) {
    return false;
  }
  const auto timeout = std::max<std::chrono::milliseconds>(
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40)), http::MIN_TIMEOUT);
  for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
    if (http::connect_with_timeout(*address, timeout).valid()) {
      return true;
    }
  }
  return false;
}

// Sends no token or session secret and has no loopback restriction. A non-2xx status, a body that
// is not JSON or a missing start_time all give nullopt.
std::optional<std::int64_t> BackendState::fetch_backend_start_time(std::string_view base_url) {
  auto raw = request_backend_response_bytes_internal(base_url, "GET", backend::http::START_TIME_PATH,
                                                     backend::http::START_TIME_TIMEOUT_MS,
                                                     std::nullopt, BackendRequestOptions{});
  if (!raw) {
    return std::nullopt;
  }
  auto value = backend::http_response::parse_http_json_response(*raw);
  if (!value) {
    return std::nullopt;
  }
  return backend::http_response::parse_backend_start_time(*value);
}

// Posts an empty JSON object with the session secret. The reply must carry status "ok" and a data
// object holding string token and username.
std::optional<desktop_auth::DesktopAuthSession> BackendState::request_desktop_auth_session() const {
  namespace response = backend::http_response;
  // Loopback only: the session secret never leaves the machine.
  const auto raw = request_backend_response_bytes_internal(
      backend_url, "POST", backend::http::DESKTOP_SESSION_PATH,
      backend::http::DESKTOP_SESSION_TIMEOUT_MS, std::string_view("{}"),
      BackendRequestOptions{std::nullopt, desktop_session_secret.as_str(), true});
  if (!raw) {
    return std::nullopt;
  }
  const auto value = response::parse_http_json_response(*raw);
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto status = value->find("status");
  if (status == value->end() || !status->is_string() || status->get<std::string>() != "ok") {
    return std::nullopt;
  }
  const auto data = value->find("data");
  if (data == value->end() || !data->is_object()) {
    return std::nullopt;
  }
  const auto token = data->find("token");
  if (token == data->end() || !token->is_string()) {
    return std::nullopt;
  }
  // The token passes the same CR/LF and blank checks as an outgoing Authorization value.
  auto sanitized = backend::http::sanitize_authorization_token(token->get<std::string>());
  if (!sanitized) {
    return std::nullopt;
  }
  const auto username = data->find("username");
  if (username == data->end() || !username->is_string()) {
    return std::nullopt;
  }
  const auto& username_text = username->get_ref<const std::string&>();
  // The username is only trimmed and checked for blankness; CR or LF inside it is not checked.
  const std::string_view name = support::text::trim(username_text);
  if (name.empty()) {
    return std::nullopt;
  }
  return desktop_auth::DesktopAuthSession{std::move(*sanitized), std::string(name)};
}
