// The reply parsers on raw bytes.

#include <gtest/gtest.h>

#include "backend/http.hpp"
#include "backend/http_response.hpp"

namespace {

using namespace backend::http_response;

// Leading spaces and a '+' before the code are accepted. A code above 65,535, a missing code, a
// missing header end or empty input all yield nullopt.
TEST(HttpStatus, StatusLineCases) {
  struct Case {
    std::string raw;
    std::optional<std::uint16_t> status;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 404\r\n\r\n", 404},
      {"HTTP/1.1   +302   Found\r\nLocation: /\r\n\r\n", 302},
      {"ICY 200 OK\r\n\r\n", 200},  // the protocol piece is not examined
      {"HTTP/1.1 70000 Big\r\n\r\n", std::nullopt},
      {"HTTP/1.1 abc\r\n\r\n", std::nullopt},
      {"HTTP/1.1\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", std::nullopt},  // no header end
      {"\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parse_http_status_code(c.raw), c.status);
  }
  // The headers-only variant also yields nullopt on empty input.
  EXPECT_EQ(parse_http_status_code_from_headers(""), std::nullopt);
}

// A later Content-Length overrides an earlier one, and a '+' sign is accepted. Content-Encoding
// must be absent, empty or identity in any case. Statuses 199, 302 and 500 give no body.
TEST(HttpSuccessBody, HeaderAndFramingCases) {
  struct Case {
    std::string name;
    std::string raw;
    std::optional<std::string> body;
  };
  // "chunked" anywhere in the Transfer-Encoding list, in any case, overrides Content-Length. Hex
  // sizes may be upper-case, and the zero chunk may lack its final CRLF.
  const std::vector<Case> cases = {
      {"204 empty", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", ""},
      {"no length takes everything", "HTTP/1.1 200 OK\r\n\r\nabc", "abc"},
      {"cut to length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab", "0123456789"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567", std::nullopt},
      {"later length wins", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nabc", "ab"},
      {"length with plus", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nabc", "ab"},
      {"invalid length", "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nabc", std::nullopt},
      {"lone sign length", "HTTP/1.1 200 OK\r\nContent-Length: +\r\n\r\nabc", std::nullopt},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc", std::nullopt},
      {"302", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"199", "HTTP/1.1 199 Odd\r\nContent-Length: 0\r\n\r\n", std::nullopt},
      {"500", "HTTP/1.1 500 Oops\r\nContent-Length: 1\r\n\r\nx", std::nullopt},
      {"gzip coding", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\nabc", std::nullopt},
      {"identity coding any case", "HTTP/1.1 200 OK\r\ncontent-encoding: IDENTITY\r\n\r\nabc", "abc"},
      {"empty coding ignored", "HTTP/1.1 200 OK\r\nContent-Encoding:\r\n\r\nabc", "abc"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {"chunked ignores length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
       "abcd"},
      {"chunked in a list, any case",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip , CHUNKED\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", "abc"},
      {"chunk extension and upper hex",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA;name=v\r\n0123456789\r\n0\r\n", "0123456789"},
      {"chunked cut before the zero chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n", std::nullopt},
      {"chunk data too short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabcd\r\n0\r\n\r\n",
       std::nullopt},
      {"chunk not followed by CRLF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n", std::nullopt},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       std::nullopt},
      {"chunk size overflow",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nab\r\n0\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_http_success_body(c.raw), c.body);
  }
}

// Trailing whitespace after the document is allowed; trailing text or non-JSON is not. A 404 is
// refused even though its body is valid JSON.
TEST(HttpJson, BodyMustBeOneJsonDocument) {
  EXPECT_EQ(parse_http_json_response("HTTP/1.1 200 OK\r\n\r\n{\"a\":1}  \n")->at("a"), 1);
  EXPECT_FALSE(parse_http_json_response("HTTP/1.1 200 OK\r\n\r\n{\"a\":1} x").has_value());
  EXPECT_FALSE(parse_http_json_response("HTTP/1.1 200 OK\r\n\r\n<html>").has_value());
  EXPECT_FALSE(parse_http_json_response("HTTP/1.1 404 Not Found\r\n\r\n{}").has_value());
}

// status must be "ok" and start_time must be a plain integer within int64. 9223372036854775807 is
// accepted and the next integer is not. Fractions, exponent form, strings and a missing field are
// all refused.
TEST(HttpStartTime, StartTimeCases) {
  struct Case {
    std::string json;
    std::optional<std::int64_t> start;
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","data":{"start_time":1700000000,"x":1}})", 1700000000},
      {R"({"status":"ok","data":{"start_time":-5}})", -5},
      {R"({"status":"ok","data":{"start_time":9223372036854775807}})", 9223372036854775807LL},
      {R"({"status":"ok","data":{"start_time":9223372036854775808}})", std::nullopt},
      {R"({"status":"ok","data":{"start_time":1.5}})", std::nullopt},
      {R"({"status":"ok","data":{"start_time":1e3}})", std::nullopt},
      {R"({"status":"ok","data":{"start_time":"1"}})", std::nullopt},
      {R"({"status":"ok","data":{}})", std::nullopt},
      {R"({"status":"error","data":{"start_time":1}})", std::nullopt},
      {R"({"data":{"start_time":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parse_backend_start_time(support::json::Value::parse(c.json)), c.start);
  }
}

// Spaces and tabs are trimmed. A CR or LF anywhere refuses the token, and so does the input made
// of spaces around U+3000.
TEST(HttpToken, SanitizeAuthorizationToken) {
  EXPECT_EQ(backend::http::sanitize_authorization_token("  abc \t"), "abc");
  EXPECT_EQ(backend::http::sanitize_authorization_token("abc\n"), std::nullopt);
  EXPECT_EQ(backend::http::sanitize_authorization_token("a\rb"), std::nullopt);
  EXPECT_EQ(backend::http::sanitize_authorization_token(" \u3000 "), std::nullopt);
}

}  // namespace
