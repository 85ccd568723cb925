// The loopback client's exact bounds: a chunk must be followed by its CRLF (one extra byte makes
// the reply unusable rather than shorter), and a header block may be 65,536 bytes but not 65,537.

#include <gtest/gtest.h>

#include "backend/app_types.hpp"
#include "backend/http_response.hpp"
#include "backend_test_support.hpp"

namespace {

using namespace backend_test;
using backend::http_response::parse_http_success_body;

TEST(ChunkFraming, DataMustBeFollowedByExactlyItsCrlf) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"exact", "4\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {"two chunks", "4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n", "abcdef"},
      {"one extra byte before the CRLF", "4\r\nabcde\r\n0\r\n\r\n", std::nullopt},
      {"one extra byte in the second chunk", "4\r\nabcd\r\n2\r\nefg\r\n0\r\n\r\n", std::nullopt},
      {"LF alone after the data", "4\r\nabcd\n0\r\n\r\n", std::nullopt},
      {"CR and another byte after the data", "4\r\nabcd\rx0\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_http_success_body(head + c.body), c.decoded);
  }
}

// A reply whose header block, the blank line that ends it included, is exactly `size` bytes.
std::string reply_with_header_block(std::size_t size) {
  const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: ";
  const std::string end = "\r\n\r\n";
  std::string reply = start + std::string(size - start.size() - end.size(), 'p') + end;
  EXPECT_EQ(reply.size(), size);
  return reply + "ok";
}

TEST(HeaderBlockLimit, ExactlyTheLimitIsReadAndOneByteMoreIsRefused) {
  for (const std::size_t size : {std::size_t{65'535}, std::size_t{65'536}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    const std::string reply = reply_with_header_block(size);
    ScriptedServer server([&](Connection& connection) {
      connection.read_request();
      connection.send(reply);
      // The reply is complete by its length: the client must not need the close to end it.
      connection.hold_until_peer_closes();
    });
    const auto received = BackendState::request_backend_response_bytes_internal(
        server.base_url(), "GET", "/", 10'000, std::nullopt, {});
    if (size <= 65'536) {
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(*received, reply);
      EXPECT_EQ(parse_http_success_body(*received), "ok");
    } else {
      EXPECT_FALSE(received.has_value());
    }
  }
}

}  // namespace
