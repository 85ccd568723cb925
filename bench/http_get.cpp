// One loopback GET round trip with a fresh connection: the shell's own HTTP client against libcurl
// performing the same GET, in the same process against the same local server. The two take turns
// request by request, so that every pair meets the same load; the figure is the median of the
// per-pair time ratios (ours / libcurl) with their spread and the load.
//
//   bench_http_get [requests of each side]

#include <curl/curl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "alternation.hpp"
#include "backend/app_types.hpp"
#include "backend/http_response.hpp"
#include "common/loopback_server.hpp"

namespace {

// Answers every connection with one small JSON reply.
void answer(int fd) {
  static const std::string body = R"({"status":"ok","data":{"start_time":1700000000}})";
  static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  char buffer[4096];
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    request.append(buffer, static_cast<std::size_t>(n));
  }
  ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

test_support::LoopbackServer& server() {
  static test_support::LoopbackServer instance(answer, AF_INET, 128);
  return instance;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 2001;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int failures = 0;
  {
    const std::string base = server().url("/");
    const std::string url = server().url("/api/stat/start-time");
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // A new connection for every request, as the shell's client makes.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const auto run = bench::alternate(
        rounds,
        [&] {
          auto reply = BackendState::request_backend_response_bytes_internal(
              base, "GET", "/api/stat/start-time", 2000, std::nullopt, BackendRequestOptions{});
          failures += !reply || !backend::http_response::parse_http_success_body(*reply);
        },
        [&] {
          body.clear();
          failures += curl_easy_perform(curl) != CURLE_OK || body.empty();
        });
    curl_easy_cleanup(curl);
    bench::print_figure("loopback GET round trip", "libcurl", run, 1e6, "us");
  }
  curl_global_cleanup();
  if (failures != 0) {
    std::fprintf(stderr, "%d requests failed\n", failures);
  }
  return failures == 0 ? 0 : 1;
}
