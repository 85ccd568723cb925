#include "framework/updater_download.hpp"

#include <memory>
#include <mutex>

#include <sys/mman.h>

#include <curl/curl.h>
#include <fmt/format.h>

namespace framework::updater {
namespace {

// libcurl's global set-up, done once; it stays for the life of the process.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

struct EasyDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Transfer {
    CURL* curl = nullptr;
    const FetchLimits* limits = nullptr;
    const ChunkCallback* on_chunk = nullptr;
    Bytes body;
    bool sized = false;
    std::optional<std::string> failure;
};

// A package is tens of megabytes written once, front to back: huge pages spare the kernel most
// of the page faults of filling it (the throughput of a loopback download depends on it). Only a
// hint; where transparent huge pages are off nothing changes.
void prefer_huge_pages(Bytes& buffer) {
    constexpr std::uintptr_t HUGE_PAGE = 2 * 1024 * 1024;
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t end = start + buffer.capacity();
    const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const std::uintptr_t last = end & ~(HUGE_PAGE - 1);
    if (last > first) {
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

std::optional<std::uint64_t> announced_length(CURL* curl) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::optional<std::uint64_t> announced = announced_length(transfer->curl);
    if (!transfer->sized) {
        transfer->sized = true;
        if (announced && *announced > transfer->limits->max_bytes) {
            transfer->failure = fmt::format("the server announced {} bytes, more than the limit of {}", *announced,
                                            transfer->limits->max_bytes);
            return 0;
        }
        if (announced) {
            transfer->body.reserve(static_cast<std::size_t>(*announced));
            prefer_huge_pages(transfer->body);
        }
    }
    if (length > transfer->limits->max_bytes - transfer->body.size()) {
        transfer->failure = fmt::format("the body is larger than the limit of {} bytes", transfer->limits->max_bytes);
        return 0;
    }
    transfer->body.insert(transfer->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                          reinterpret_cast<const std::uint8_t*>(data) + length);
    if (*transfer->on_chunk) {
        (*transfer->on_chunk)(length, announced);
    }
    return length;
}

}  // namespace

std::expected<Bytes, std::string> fetch(const std::string& url, const FetchLimits& limits,
                                        const ChunkCallback& on_chunk) {
    if (!curl_ready()) {
        return std::unexpected("the HTTP client cannot start");
    }
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected("the HTTP client cannot start");
    }
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.limits = &limits;
    transfer.on_chunk = &on_chunk;
    char error_text[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(limits.stall_timeout.count() / 1000)));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Velmora-Desktop-Updater");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

    CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (transfer.failure) {
        return std::unexpected(fmt::format("{} ({})", *transfer.failure, url));
    }
    if (result == CURLE_HTTP_RETURNED_ERROR || (result == CURLE_OK && status != 200)) {
        return std::unexpected(fmt::format("the server answered HTTP status {} for {}", status, url));
    }
    if (result != CURLE_OK) {
        std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(result);
        return std::unexpected(fmt::format("{} ({})", detail, url));
    }
    return std::move(transfer.body);
}

}  // namespace framework::updater
