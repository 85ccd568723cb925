// The passwordless desktop login against real servers: the demo backend checks the session
// header against the secret it got in its environment and grants or refuses in the ways a backend
// can; a listener on a non-loopback address shows that the secret never leaves the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/app_types.hpp"
#include "backend_test_support.hpp"

namespace {

using namespace backend_test;
using desktop_auth::DesktopAuthSession;
using test_support::read_file;
using test_support::split_lines;

desktop_auth::DesktopSessionSecret secret() {
  const unsigned char bytes[32] = {0xde, 0xad, 0xbe, 0xef, 7};
  return desktop_auth::DesktopSessionSecret::from_bytes(bytes);
}

// The demo backend on a free loopback port, given `secret_text` as its session secret.
struct RunningBackend {
  RunningBackend(const std::vector<std::string>& args, const std::string& secret_text)
      : process(port, with_log(args), {{"VELMORA_DESKTOP_SESSION_SECRET", secret_text}}) {}
  std::vector<std::string> with_log(std::vector<std::string> args) {
    args.insert(args.end(), {"--wire-log", wire.string()});
    return args;
  }
  TempDir dir;
  std::filesystem::path wire = dir.path() / "wire.log";
  std::uint16_t port = free_port();
  FakeBackendProcess process;
};

std::optional<DesktopAuthSession> login(std::string_view url) {
  const BackendState state(url, secret());
  return state.request_desktop_auth_session();
}

TEST(DesktopAuthSession, GrantedSessionComesBackTrimmedWithTheSecretOnTheWire) {
  RunningBackend backend({"--session-token", "  tok-123  ", "--session-username-json", R"("  alice  ")"},
                         secret().as_str());
  ASSERT_TRUE(backend.process.listening());
  const auto session = login(base_url(backend.port));
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->token, "tok-123");
  EXPECT_EQ(session->username, "alice");
  // One request: the session header with the secret, and no Authorization header.
  const auto lines = split_lines(read_file(backend.wire));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" POST /api/v1/auth/desktop-session authorization=- session=" +
                                 secret().as_str()))
      << lines[0];
}

TEST(DesktopAuthSession, RepliesThatGrantNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"token with a line feed", {"--session-token", "tok\n123"}},
      {"token with a carriage return", {"--session-token", "tok\r123"}},
      {"blank token", {"--session-token", "   "}},
      {"blank user name", {"--session-username-json", R"("   ")"}},
      {"numeric user name", {"--session-username-json", "42"}},
      {"missing user name", {"--session-username-json", "absent"}},
      {"status in upper case", {"--session-status", "OK"}},
      {"401 for the right secret", {"--session-http-status", "401"}},
      {"403 for the right secret", {"--session-http-status", "403"}},
      {"server error", {"--session-http-status", "500"}},
      {"gzip-coded reply", {"--encoding", "gzip"}},
      {"status missing", {"--session-body", R"({"data": {"token": "t", "username": "u"}})"}},
      {"status not text", {"--session-body", R"({"status": ["ok"], "data": {"token": "t", "username": "u"}})"}},
      {"data missing", {"--session-body", R"({"status": "ok", "token": "t", "username": "u"})"}},
      {"data not an object", {"--session-body", R"({"status": "ok", "data": [{"token": "t", "username": "u"}]})"}},
      {"token missing", {"--session-body", R"({"status": "ok", "data": {"username": "u"}})"}},
      {"token not text", {"--session-body", R"({"status": "ok", "data": {"token": 5, "username": "u"}})"}},
  };
  for (const auto& c : cases) {
    RunningBackend backend(c.args, secret().as_str());
    ASSERT_TRUE(backend.process.listening());
    EXPECT_FALSE(login(base_url(backend.port)).has_value()) << c.name;
    // The request did reach the backend: the refusal is the reply's, not a lost connection.
    EXPECT_EQ(split_lines(read_file(backend.wire)).size(), 1u) << c.name;
  }
  // The same backend grants a chunked reply.
  RunningBackend chunked({"--encoding", "chunked"}, secret().as_str());
  ASSERT_TRUE(chunked.process.listening());
  EXPECT_TRUE(login(base_url(chunked.port)).has_value());
  // And a body written out whole, as the cases above write theirs.
  RunningBackend whole({"--session-body", R"({"status": "ok", "data": {"token": "t", "username": "u"}})"},
                       secret().as_str());
  ASSERT_TRUE(whole.process.listening());
  EXPECT_TRUE(login(base_url(whole.port)).has_value());
}

TEST(DesktopAuthSession, BackendWithAnotherSecretRefuses) {
  const unsigned char other_bytes[32] = {1};
  const auto other = desktop_auth::DesktopSessionSecret::from_bytes(other_bytes);
  RunningBackend backend({}, other.as_str());
  ASSERT_TRUE(backend.process.listening());
  EXPECT_FALSE(login(base_url(backend.port)).has_value());
  // Sanity: with the matching secret the same backend grants.
  const BackendState matching(base_url(backend.port), other);
  const auto session = matching.request_desktop_auth_session();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->token, "desktop-token");
  EXPECT_EQ(session->username, "velmora");
}

TEST(DesktopAuthSession, LocalhostResolvesToLoopback) {
  RunningBackend backend({}, secret().as_str());
  ASSERT_TRUE(backend.process.listening());
  const auto session = login("http://localhost:" + std::to_string(backend.port) + "/");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->token, "desktop-token");
}

TEST(DesktopAuthSession, BackendThatNeverAnswersGivesNoneWithinTheDeadline) {
  RunningBackend backend({"--session-hang"}, secret().as_str());
  ASSERT_TRUE(backend.process.listening());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(login(base_url(backend.port)).has_value());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 5s);
}

TEST(DesktopAuthSession, NoServerGivesNone) {
  EXPECT_FALSE(login(base_url(free_port())).has_value());
}

// The first IPv4 address of this machine outside 127.0.0.0/8.
std::optional<in_addr> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return std::nullopt;
  }
  std::optional<in_addr> found;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) != 127) {
      found = address;
    }
  }
  ::freeifaddrs(list);
  return found;
}

TEST(DesktopAuthSession, NonLoopbackHostIsNeverConnected) {
  const auto address = non_loopback_ipv4();
  if (!address) {
    GTEST_SKIP() << "this machine has no IPv4 address outside 127.0.0.0/8";
  }
  // A listener that must not be reached: a connection would wait in its backlog.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = *address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  socklen_t length = sizeof bound;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &*address, text, sizeof text);
  const std::string url = "http://" + std::string(text) + ":" + std::to_string(ntohs(bound.sin_port)) + "/";

  EXPECT_FALSE(login(url).has_value());
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the login connected to " << url;

  // The listener can be reached: an ordinary probe of the same URL does connect.
  EXPECT_TRUE(BackendState::ping_backend(url, 1000));
  EXPECT_TRUE(wait_until([&] {
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      ::close(accepted);
      return true;
    }
    return false;
  }, 2s)) << "the ordinary probe's connection was not accepted within " << test_support::scaled(std::chrono::seconds(2));
  ::close(listener);
}

}  // namespace
