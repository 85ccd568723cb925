// URL parsing throughput over a mix like the shell's own traffic: loopback API and dashboard
// URLs, relative links resolved against the dashboard, public links with queries, IP literals,
// internationalised hosts, and file and data URLs.
//
// libcurl's URL parser (RFC 3986 with its own normalisation, not WHATWG) parses and re-serialises
// the same absolute mix as a reference measured in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <array>
#include <string_view>

#include "support/url.hpp"

namespace {

using support::url::Url;

constexpr std::array<std::string_view, 16> ABSOLUTE_URLS = {
    "http://127.0.0.1:8765/api/v1/status",
    "http://localhost:8765/dashboard/index.html?tab=chat&session=4f1c2a#latest",
    "app://localhost/index.html",
    "https://updates.example.com/velmora/desktop/4.29.3/velmora-linux-x86_64.tar.gz",
    "https://user:secret@Example.COM:443/a/./b/../c/%7Efile.txt?x=1&y=%20two#frag",
    "https://docs.example.org/guide/getting-started.html#installing-models",
    "http://[::1]:8765/api/v1/chat/completions",
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://0x7f.1:8080/health",
    "https://b\xC3\xBC\x63her.example/kaufen?menge=2",
    "https://\xE2\x98\x83.example/snow",
    "file:///home/user/.local/share/velmora/logs/desktop.log",
    "file:///C:/Users/someone/AppData/Roaming/Velmora/state.json",
    "data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==",
    "mailto:support@example.com?subject=Velmora%20Desktop",
    "ws://127.0.0.1:8765/api/v1/events?token=abcdef0123456789",
};

constexpr std::array<std::string_view, 8> RELATIVE_URLS = {
    "assets/app.js", "../api/v1/models?limit=20", "/favicon.ico", "?page=2", "#settings",
    "//cdn.example.net/fonts/inter.woff2", "./images/logo.svg", "chat/42/messages/../edit",
};

void BM_UrlParseAbsolute(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string_view input : ABSOLUTE_URLS) {
            auto url = Url::parse(input);
            benchmark::DoNotOptimize(url);
            bytes += static_cast<std::int64_t>(input.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ABSOLUTE_URLS.size()));
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_UrlParseAbsolute);

void BM_UrlParseRelative(benchmark::State& state) {
    const Url base = Url::parse("http://127.0.0.1:8765/dashboard/index.html?tab=chat").value();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string_view input : RELATIVE_URLS) {
            auto url = Url::parse(input, &base);
            benchmark::DoNotOptimize(url);
            bytes += static_cast<std::int64_t>(input.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(RELATIVE_URLS.size()));
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_UrlParseRelative);

void BM_ReferenceCurlUrlParseAbsolute(benchmark::State& state) {
    std::int64_t bytes = 0;
    for (auto _ : state) {
        for (const std::string_view input : ABSOLUTE_URLS) {
            CURLU* handle = curl_url();
            // The inputs are literals, so data() is NUL-terminated.
            curl_url_set(handle, CURLUPART_URL, input.data(), CURLU_NON_SUPPORT_SCHEME);
            char* href = nullptr;
            curl_url_get(handle, CURLUPART_URL, &href, 0);
            benchmark::DoNotOptimize(href);
            curl_free(href);
            curl_url_cleanup(handle);
            bytes += static_cast<std::int64_t>(input.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ABSOLUTE_URLS.size()));
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReferenceCurlUrlParseAbsolute);

// The loopback URL the shell checks most often, alone: the common fast path.
void BM_UrlParseLoopback(benchmark::State& state) {
    constexpr std::string_view input = "http://127.0.0.1:8765/api/v1/status";
    for (auto _ : state) {
        auto url = Url::parse(input);
        benchmark::DoNotOptimize(url);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_UrlParseLoopback);

void BM_FormUrlencodedRoundTrip(benchmark::State& state) {
    constexpr std::string_view query = "tab=chat&session=4f1c2a&q=hello+world%21&lang=de&x=%C3%BC";
    for (auto _ : state) {
        auto text = support::url::serialize_form_urlencoded(support::url::parse_form_urlencoded(query));
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(query.size()));
}
BENCHMARK(BM_FormUrlencodedRoundTrip);

}  // namespace

BENCHMARK_MAIN();
