// One loopback GET round trip with a fresh connection: the shell's own HTTP client against libcurl
// performing the same GET, measured in the same process against the same local server. Prints the
// ratio of the mean times (ours / libcurl) after the runs.

#include <curl/curl.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "app_types.hpp"
#include "backend/http_response.hpp"
#include "loopback_server.hpp"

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

bench::LoopbackServer& server() {
  static bench::LoopbackServer instance(answer, 128);
  return instance;
}

void BM_VelmoraClientGet(benchmark::State& state) {
  const std::string base = server().url("/");
  for (auto _ : state) {
    auto reply = BackendState::request_backend_response_bytes_internal(
        base, "GET", "/api/stat/start-time", 2000, std::nullopt, BackendRequestOptions{});
    if (!reply || !backend::http_response::parse_http_success_body(*reply)) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_VelmoraClientGet)->UseRealTime();

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void BM_CurlGet(benchmark::State& state) {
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
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK) {
      state.SkipWithError("curl request failed");
      break;
    }
    benchmark::DoNotOptimize(body);
  }
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_CurlGet)->UseRealTime();

// Keeps the mean real time of each benchmark to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred && run.run_type == Run::RT_Iteration && run.iterations > 0) {
        m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    const auto ours = m_times.find("BM_VelmoraClientGet/real_time");
    const auto curl = m_times.find("BM_CurlGet/real_time");
    if (ours != m_times.end() && curl != m_times.end() && curl->second > 0) {
      std::printf("loopback GET round trip, ours / libcurl: %.3f\n", ours->second / curl->second);
    }
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
