// The loopback HTTP client against real servers: the request it writes, the bounds and the
// completeness rules of its reader, address filtering, and the reply parsers.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "backend/app_types.hpp"
#include "backend/http.hpp"
#include "backend/http_response.hpp"
#include "backend_test_support.hpp"

namespace {

using namespace backend_test;
using backend::http_response::parse_http_status_code;
using backend::http_response::parse_http_success_body;

// Issues a GET with no body through the same internal call the client uses. The defaults are a
// 5-second deadline and default options, and the later tests show that default options do not
// restrict the peer address.
std::optional<std::string> get(const std::string& base, std::string_view path,
                               std::uint64_t timeout_ms = 5000,
                               const BackendRequestOptions& options = {}) {
  return BackendState::request_backend_response_bytes_internal(base, "GET", path, timeout_ms,
                                                               std::nullopt, options);
}

// Each case is checked byte for byte. The request line and Host come first, then the five fixed
// headers, then the optional Authorization and session lines, and last Content-Type,
// Content-Length and the body.
TEST(HttpRequest, WritesTheFixedRequestFormWithOptionalHeaders) {
  // Only a session secret of exactly 64 lower-case characters appears in the request. The cases
  // with 63 characters, 65 characters, or 63 followed by an upper-case 'A' all leave the header
  // out.
  const std::string secret(64, 'a');
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::optional<std::string_view> body;
    BackendRequestOptions options;
    std::string expected_head;  // request line and the lines that vary
    std::string expected_tail;
  };
  // These five lines sit between Host and the optional credential lines in every expected request.
  const std::string fixed =
      "Accept: application/json\r\nAccept-Encoding: identity\r\nCache-Control: no-cache\r\n"
      "Pragma: no-cache\r\nConnection: close\r\n";
  // The token "  tok-1 " is sent trimmed as "tok-1". A blank token, or one that holds a line feed,
  // drops the Authorization line. A fragment is cut, but a bare '?' is kept.
  const std::vector<Case> cases = {
      {"plain get", "GET", "/api/stat/start-time", std::nullopt, {},
       "GET /api/stat/start-time HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"post with token and secret", "POST", "/api/stat/restart-core", "{}",
       {.auth_token = "  tok-1 ", .session_secret = secret, .loopback_only = false},
       "POST /api/stat/restart-core HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Authorization: Bearer tok-1\r\nX-Velmora-Desktop-Session: " + secret +
           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"blank token, short secret", "GET", "/x", std::nullopt,
       {.auth_token = "   ", .session_secret = std::string(63, 'a'), .loopback_only = false},
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"long secret", "GET", "/x", std::nullopt,
       {.auth_token = std::nullopt, .session_secret = std::string(65, 'a'), .loopback_only = false},
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"upper-case secret, token with line feed", "GET", "/x", std::nullopt,
       {.auth_token = "a\nb", .session_secret = std::string(63, 'a') + "A", .loopback_only = false},
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"empty query kept, fragment dropped", "GET", "/a/b?#frag", std::nullopt, {},
       "GET /a/b? HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"relative path resolved against the base path", "GET", "status?x=1", std::nullopt, {},
       "GET /base/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
  };
  // The handler records each raw request, so the loop can compare the most recent one with the
  // case it just sent.
  ScriptedServer server([&](Connection& connection) {
    server.record(connection.read_request());
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base ends in "/base/". The relative path "status?x=1" becomes "/base/status?x=1", while
    // absolute paths such as "/x" ignore the base path.
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/base/";
    const auto reply = BackendState::request_backend_response_bytes_internal(
        base, c.method, c.path, 5000, c.body, c.options);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_http_success_body(*reply), "ok");
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), c.expected_head + fixed + c.expected_tail);
  }
}

// An https or ftp scheme, unparseable text and a file URL must all fail before a socket is opened,
// even though a server is listening on that port.
TEST(HttpRequest, RefusesWhatItCannotSendWithoutConnecting) {
  ScriptedServer server([](Connection& connection) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string port = std::to_string(server.port());
  for (const std::string& base : {"https://127.0.0.1:" + port + "/", "ftp://127.0.0.1:" + port + "/",
                                 std::string("not a url"), std::string("file:///tmp/x")}) {
    SCOPED_TRACE(base);
    EXPECT_FALSE(get(base, "/").has_value());
  }
  // A count of zero accepted connections proves each refusal happened before any connect.
  EXPECT_EQ(server.accepted(), 0);
  // Nothing listens on a port that was just free.
  EXPECT_FALSE(get(base_url(free_port()), "/").has_value());
}

// Replies the reader must finish without waiting for the peer to close: the server keeps the
// connection open until the client closes it, so only a reply recognised as complete arrives
// before the request's deadline.
TEST(HttpReader, EndsACompleteReplyWithoutWaitingForTheClose) {
  // body is the decoded success body; nullopt would mean the parser rejects the bytes.
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> body;
  };
  // Content-Length 10 followed by 12 bytes ends after the tenth body byte, and the parser drops
  // "ab". Header names match in any case. A chunk size written "+2", chunk extensions and trailer
  // lines after the zero chunk are all accepted.
  const std::vector<Case> cases = {
      {"204 with length 0", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
      {"length shorter than what came", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab",
       "0123456789"},
      {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nabcd\r\n0\r\n\r\n",
       "abcd"},
      {"upper-case header names", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 3\r\n\r\nabc", "abc"},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\nX-T: 1\r\n\r\n", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server is started for each case, so a stalled case cannot leak into the next one.
    ScriptedServer server([&](Connection& connection) {
      connection.read_request();
      connection.send(c.reply);
      connection.hold_until_peer_closes();
    });
    const auto reply = get(server.base_url(), "/", 3000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_http_success_body(*reply), c.body);
  }
}

TEST(HttpReader, ChunkDataThatLooksLikeTheLastChunkDoesNotEndTheReply) {
  // CRLF text such as "a: 0" followed by a blank line inside a chunk. The server sends the chunk
  // in two parts; the reply ends only at the real zero-size chunk.
  const std::string first = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\na: 0\r\n\r\n";
  // "a: 0\r\n\r\n" is 8 bytes and "b" makes the ninth, which completes the declared chunk size 9.
  // Only the "0\r\n\r\n" that follows is the real end.
  const std::string second = "b\r\n0\r\n\r\n";
  ScriptedServer server([&](Connection& connection) {
    connection.read_request();
    connection.send(first);
    // Whatever the client does with the first part, it has it before the second comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    connection.send(second);
    connection.hold_until_peer_closes();
  });
  const auto reply = get(server.base_url(), "/", 5000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_http_success_body(*reply), "a: 0\r\n\r\nb");
}

// A reply the peer ends by closing: whatever arrived is returned and the parsers judge it.
TEST(HttpReader, ReturnsWhatArrivedWhenThePeerCloses) {
  // The server sends and returns without holding the connection open, so the client sees the close
  // right after the reply.
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::uint16_t> status;
    std::optional<std::string> body;
  };
  // A body without a length runs to the close. A short body or an unfinished chunked body still
  // yields a status of 200 but no body. An unended header yields neither. A 302 has a status but
  // no success body.
  const std::vector<Case> cases = {
      {"no length", "HTTP/1.1 200 OK\r\n\r\nuntil close", 200, "until close"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567", 200, std::nullopt},
      {"chunked without the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n",
       200, std::nullopt},
      {"header never ended", "HTTP/1.1 200 OK\r\nX: y", std::nullopt, std::nullopt},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", 302, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Connection& connection) {
      connection.read_request();
      connection.send(c.reply);
    });
    const auto reply = get(server.base_url(), "/", 3000);
    // The reader returns the bytes even when they are incomplete, so deciding whether they are
    // usable falls to the two parsers.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_http_status_code(*reply), c.status);
    EXPECT_EQ(parse_http_success_body(*reply), c.body);
  }
}

// Replies the reader must refuse. Each server closes after sending, so a reader that ignored the
// bound would return the bytes instead of nothing.
TEST(HttpReader, RefusesOversizedAndSilentReplies) {
  // 70 KiB of padding exceeds the 65,536-byte header-block bound, although the block is properly
  // terminated.
  const std::string big_header = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n";
  // This is the same padding with no blank line, so the end of the header is never found within
  // the bound.
  const std::string endless_header = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'p');
  struct Case {
    std::string name;
    std::function<void(Connection&)> script;
  };
  // In every case the reply is refused as a whole, rather than returned cut to the bound.
  const std::vector<Case> cases = {
      {"header block above 64 KiB", [&](Connection& c) { c.send(big_header); }},
      {"no header end within 64 KiB", [&](Connection& c) { c.send(endless_header); }},
      {"declared length above 32 MiB",
       [](Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\nabc"); }},
      {"declared length with plus sign above 32 MiB",
       [](Connection& c) { c.send("HTTP/1.1 200 OK\r\ncontent-length: +40000000\r\n\r\nabc"); }},
      {"body above 32 MiB without a length",
       [](Connection& c) {
         // With no length, the body runs to the close. 33 blocks of 1 MiB take it past the 32 MiB
         // bound whatever is counted.
         c.send("HTTP/1.1 200 OK\r\n\r\n");
         const std::string block(1 << 20, 'x');
         for (int i = 0; i < 33; ++i) {
           c.send(block);
         }
         c.send("x");
       }},
      {"chunked body above 32 MiB without framing",
       [](Connection& c) {
         // The raw 'z' bytes never form a valid chunk-size line. The reply is still refused by
         // size rather than read without bound.
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         const std::string block(1 << 20, 'z');
         for (int i = 0; i < 33; ++i) {
           c.send(block);
         }
       }},
      {"closed before any byte", [](Connection&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](Connection& connection) {
      connection.read_request();
      c.script(connection);
    });
    // A 10-second deadline leaves time to move 33 MiB over loopback, so a refusal here comes from
    // the bound and not from the timer.
    EXPECT_FALSE(get(server.base_url(), "/", 10'000).has_value());
  }
}

// 33,554,432 is exactly 32 × 1 MiB, which is the largest body the reader keeps.
TEST(HttpReader, BodyOfExactly32MiBIsAccepted) {
  ScriptedServer server([](Connection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 33554432\r\n\r\n");
    const std::string block(1 << 20, 'y');
    for (int i = 0; i < 32; ++i) {
      connection.send(block);
    }
    // Holding the connection open means the reply must end by its Content-Length.
    connection.hold_until_peer_closes();
  });
  // The 20-second deadline covers transferring 32 MiB.
  const auto reply = get(server.base_url(), "/", 20'000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_http_success_body(*reply)->size(), 33'554'432u);
}

// The connection is accepted but nothing is ever sent, so the 100 ms deadline must end the request
// with no value.
TEST(HttpReader, PeerThatNeverAnswersEndsWithNoResponse) {
  ScriptedServer server([](Connection& connection) {
    connection.read_request();
    connection.hold_until_peer_closes();
  });
  EXPECT_FALSE(get(server.base_url(), "/", 100).has_value());
  // One accepted connection shows that the empty result came from the silence, not from a failed
  // connect.
  EXPECT_EQ(server.accepted(), 1);
}

TEST(HttpReader, TimeOutBelowTheFloorIsRaisedTo50Ms) {
  // A deadline of 0 ms would already have passed before the first read; raised to 50 ms, the
  // immediate answer arrives in time.
  ScriptedServer server([](Connection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    connection.hold_until_peer_closes();
  });
  const auto reply = get(server.base_url(), "/", 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_http_success_body(*reply), "ok");
}

TEST(HttpAddresses, LoopbackClassification) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.255.3.4", true},       {"128.0.0.1", false},
      {"10.0.0.1", false},        {"0.0.0.0", false},          {"::1", true},
      {"::2", false},             {"::ffff:127.0.0.9", true},  {"::ffff:10.1.2.3", false},
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // The storage is zero-initialised, so the port and the other fields are zero and only the
    // family and address vary.
    sockaddr_storage storage{};
    // A colon anywhere in the text selects IPv6 parsing, which covers the "::ffff:" mapped forms.
    if (c.address.find(':') != std::string::npos) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
      v6->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.address.c_str(), &v6->sin6_addr), 1);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
      v4->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.address.c_str(), &v4->sin_addr), 1);
    }
    EXPECT_EQ(backend::http::is_loopback_address(reinterpret_cast<sockaddr*>(&storage)), c.loopback);
  }
}

// The name localhost must resolve to a loopback address, because the restriction is switched on
// and the request still succeeds.
TEST(HttpAddresses, LocalhostWorksWithLoopbackOnly) {
  ScriptedServer server([](Connection& connection) {
    connection.read_request();
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  const std::string base = "http://localhost:" + std::to_string(server.port()) + "/";
  const auto reply = get(base, "/", 3000, {.auth_token = {}, .session_secret = {}, .loopback_only = true});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_http_success_body(*reply), "ok");
}

// A non-loopback address of this machine, if it has one.
std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> found;
  // The !found condition stops the walk at the first match. The list is freed afterwards in every
  // case except a failed getifaddrs.
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        backend::http::is_loopback_address(entry->ifa_addr)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// sin_port stays zero, so bind picks a free port, and getsockname reads that port back into any.
TEST(HttpAddresses, LoopbackOnlyNeverConnectsToAnotherAddress) {
  const auto address = non_loopback_ipv4();
  if (!address) {
    GTEST_SKIP() << "this machine has no non-loopback IPv4 address to test against";
  }
  // A listener on every address: the same request reaches it without the restriction.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Binding INADDR_ANY makes the listener reachable through the non-loopback address, so only the
  // client's own filter can prevent the connect.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t length = sizeof any;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &length);
  ::listen(listener, 4);
  const std::string base = "http://" + *address + ":" + std::to_string(ntohs(any.sin_port)) + "/";
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  // A 20 ms poll lets the loop see stop soon after it is set. Each accepted connection is counted
  // and answered with an empty 200.
  std::thread acceptor([&] {
    while (!stop) {
      pollfd entry{listener, POLLIN, 0};
      if (::poll(&entry, 1, 20) > 0) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ++accepted;
        Connection connection(fd);
        connection.read_request();
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        ::close(fd);
      }
    }
  });
  // With loopback_only set, a request to a non-loopback address fails and no connection reaches
  // the listener.
  EXPECT_FALSE(get(base, "/", 2000, {.auth_token = {}, .session_secret = std::string(64, 'b'), .loopback_only = true})
                   .has_value());
  EXPECT_EQ(accepted.load(), 0);
  // The same request without the restriction is accepted. This proves the listener was reachable
  // and that the earlier refusal came from the address filter.
  EXPECT_TRUE(get(base, "/", 2000).has_value());
  EXPECT_EQ(accepted.load(), 1);
  // The flag must be set before join, otherwise the acceptor loop never exits.
  stop = true;
  acceptor.join();
  ::close(listener);
}

// The server listens on IPv6. The brackets in "[::1]" must be stripped before resolving, or the
// lookup fails.
TEST(HttpAddresses, Ipv6LiteralHostIsResolvedWithoutBrackets) {
  ScriptedServer server(
      [&](Connection& connection) {
        server.record(connection.read_request());
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6");
      },
      AF_INET6);
  const std::string base = "http://[::1]:" + std::to_string(server.port()) + "/";
  const auto reply = get(base, "/x", 3000);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse_http_success_body(*reply), "v6");
  // The Host line keeps the brackets.
  EXPECT_NE(server.requests().at(0).find("\r\nHost: [::1]\r\n"), std::string::npos);
  // ping_backend also accepts the bracketed IPv6 base.
  EXPECT_TRUE(BackendState::ping_backend(base, 500));
}

// The server accepts and sends nothing, so ping_backend succeeds on a TCP connect alone, even with
// a 10 ms limit.
TEST(HttpPing, ReachabilityOfAPortForAnyScheme) {
  ScriptedServer server([](Connection&) {});
  const std::string port = std::to_string(server.port());
  EXPECT_TRUE(BackendState::ping_backend("http://127.0.0.1:" + port + "/", 10));
  // The probe does not restrict the scheme.
  EXPECT_TRUE(BackendState::ping_backend("https://127.0.0.1:" + port + "/", 100));
  EXPECT_FALSE(BackendState::ping_backend(base_url(free_port()), 100));
  EXPECT_FALSE(BackendState::ping_backend("not a url", 100));
}

}  // namespace

namespace {

// The start-time request against the demo backend in each of its reply modes.
TEST(HttpFakeBackend, StartTimeInEachReplyMode) {
  struct Case {
    std::vector<std::string> args;
    bool answered;
  };
  // Only plain and chunked replies yield a start time. Gzip, oversized header or body (declared or
  // sent), status 500 and a hang all yield nothing.
  const std::vector<Case> cases = {
      {{}, true},
      {{"--encoding", "chunked"}, true},
      {{"--encoding", "gzip"}, false},
      {{"--oversized-header"}, false},
      {{"--oversized-body", "declared"}, false},
      {{"--oversized-body", "sent"}, false},
      {{"--probe-status", "500"}, false},
      {{"--hang"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("plain") : c.args.front() + " " + c.args.back());
    // Each case gets a fresh port and its own process, so no mode carries over into the next case.
    const std::uint16_t port = free_port();
    FakeBackendProcess fake(port, c.args);
    ASSERT_TRUE(fake.listening());
    const auto start = BackendState::fetch_backend_start_time(base_url(port));
    EXPECT_EQ(start.has_value(), c.answered);
    if (start) {
      EXPECT_GT(*start, 1'600'000'000);
    }
  }
}

}  // namespace
