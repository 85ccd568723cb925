/*
 * Downloads one HTTP(S) resource with libcurl's easy interface, reached through the
 * curl::Functions table, and streams the body to a caller's sink within FetchLimits. fetch_into
 * sets up the handle and points the write callback at on_data. The two share a Transfer record for
 * the length of easy_perform. on_data enforces the size limit, passes each chunk to the sink and
 * then to the chunk callback, and records its own reason for aborting. fetch collects the body
 * into a vector this way. PackageFile writes a package to an unnamed file and hashes each chunk as
 * it is appended.
 */
#include "framework/updater_download.hpp"

#include <memory>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "framework/curl_library.hpp"
#include "support/text.hpp"

namespace framework::updater {
namespace {

// Cleanup goes through the same function table that created the handle, so api must be set
// whenever the deleter holds a handle.
struct EasyDeleter {
    const curl::Functions* api = nullptr;
    void operator()(CURL* handle) const { api->easy_cleanup(handle); }
};

// Per-transfer state that on_data receives through CURLOPT_WRITEDATA. It borrows fetch_into's
// arguments, so it is valid only during easy_perform. `failure` holds the reason on_data aborted,
// which curl itself reports only as a write error.
struct Transfer {
    const curl::Functions* api = nullptr;
    CURL* curl = nullptr;
    const FetchLimits* limits = nullptr;
    const ChunkCallback* on_chunk = nullptr;
    const BodySink* sink = nullptr;
    std::uint64_t received = 0;
    bool sized = false;
    std::optional<std::string> failure;
};

// Returns nullopt when getinfo fails or when curl reports -1 because the server sent no length.
std::optional<std::uint64_t> announced_length(const Transfer& transfer) {
    curl_off_t length = -1;
    if (transfer.api->easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

// Returning anything other than size * count makes curl abort the transfer, so each `return 0`
// below stops the download.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::optional<std::uint64_t> announced = announced_length(*transfer);
    // The announced length is checked only on the first chunk. For example, an announced
    // 10,000,000 bytes against a max_bytes of 5,000,000 fails before any byte reaches the sink.
    if (!transfer->sized) {
        transfer->sized = true;
        if (announced && *announced > transfer->limits->max_bytes) {
            transfer->failure = fmt::format("the server announced {} bytes, more than the limit of {}", *announced,
                                            transfer->limits->max_bytes);
            return 0;
        }
    }
    // The comparison subtracts rather than adds, so it cannot overflow, and received never exceeds
    // max_bytes. With max_bytes 100 and received 90, a 20-byte chunk fails because 20 > 10. With
    // the default max_bytes of 0, any non-empty chunk fails.
    if (length > transfer->limits->max_bytes - transfer->received) {
        transfer->failure = fmt::format("the body is larger than the limit of {} bytes", transfer->limits->max_bytes);
        return 0;
    }
    transfer->received += length;
    if (auto taken = (*transfer->sink)(std::span(reinterpret_cast<const std::uint8_t*>(data), length)); !taken) {
        transfer->failure = std::move(taken.error());
        return 0;
    }
    // The chunk is reported only after the sink has accepted it.
    if (*transfer->on_chunk) {
        (*transfer->on_chunk)(length, announced);
    }
    return length;
}

}  // namespace

std::expected<void, std::string> fetch_into(const std::string& url, const FetchLimits& limits, const BodySink& sink,
                                            const ChunkCallback& on_chunk) {
    auto loaded = curl::library();
    if (!loaded) {
        return std::unexpected(fmt::format("the HTTP client cannot start: {}", loaded.error()));
    }
    const curl::Functions& api = loaded->get();
    std::unique_ptr<CURL, EasyDeleter> curl(api.easy_init(), EasyDeleter{&api});
    if (!curl) {
        return std::unexpected("the HTTP client cannot start");
    }
    Transfer transfer;
    transfer.api = &api;
    transfer.curl = curl.get();
    transfer.limits = &limits;
    transfer.on_chunk = &on_chunk;
    transfer.sink = &sink;
    // The buffer is zeroed so that an empty string later means curl wrote no detail, and the
    // generic text for the code is used instead.
    char error_text[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    api.easy_setopt(c, CURLOPT_URL, url.c_str());
    // The first request may use http or https, but a redirect may only lead to https.
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Makes a status of 400 or above end the transfer as CURLE_HTTP_RETURNED_ERROR, so no error
    // body reaches the sink.
    api.easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // "*" disables the proxy for every host, including any proxy given by the environment.
    api.easy_setopt(c, CURLOPT_NOPROXY, "*");
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, truncated and at least 1. 30,000 ms gives 30 s, and 500 ms would truncate to
    // 0, so it becomes 1.
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(limits.stall_timeout.count() / 1000)));
    api.easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (!limits.user_agent.empty()) {
        api.easy_setopt(c, CURLOPT_USERAGENT, limits.user_agent.c_str());
    }
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

    CURLcode result = api.easy_perform(c);
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A reason from on_data takes precedence, because curl reports such an abort only as a generic
    // write error.
    if (transfer.failure) {
        return std::unexpected(fmt::format("{} ({})", *transfer.failure, url));
    }
    // A completed transfer with any status other than 200 is also refused, for example 204, or a
    // 3xx left after redirects.
    if (result == CURLE_HTTP_RETURNED_ERROR || (result == CURLE_OK && status != 200)) {
        return std::unexpected(fmt::format("the server answered HTTP status {} for {}", status, url));
    }
    if (result != CURLE_OK) {
        std::string detail = error_text[0] != '\0' ? std::string(error_text) : api.easy_strerror(result);
        return std::unexpected(fmt::format("{} ({})", detail, url));
    }
    return {};
}

std::expected<Bytes, std::string> fetch(const std::string& url, const FetchLimits& limits,
                                        const ChunkCallback& on_chunk) {
    Bytes body;
    auto fetched = fetch_into(
        url, limits,
        [&body](std::span<const std::uint8_t> chunk) -> std::expected<void, std::string> {
            body.insert(body.end(), chunk.begin(), chunk.end());
            return {};
        },
        on_chunk);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    return body;
}

// --- PackageFile --------------------------------------------------------------------------------

std::expected<PackageFile, std::string> PackageFile::create(const std::filesystem::path& installation) {
    // Before the file: a package that cannot be verified is not worth downloading.
    auto hash = Blake2b512::create();
    if (!hash) {
        return std::unexpected(hash.error());
    }
    const std::filesystem::path folder = installation.parent_path();
    // O_TMPFILE creates an unnamed file in the installation's parent folder with mode 0600, so
    // nothing is left behind if the process dies.
    support::fd::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    // These error codes mean the file system or kernel does not offer unnamed files. Any other
    // failure is reported as it is.
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once (a crash in between
        // leaves an empty file that the next install's recovery removes).
        std::string name =
            (folder / fmt::format(".{}.update-package-XXXXXX", installation.filename().string())).string();
        // mkostemp replaces the XXXXXX in `name` in place, so the unlink below removes the file
        // actually created.
        fd = support::fd::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
        if (fd) {
            ::unlink(name.c_str());
        }
    }
    if (!fd) {
        return std::unexpected(
            fmt::format("cannot create the package file beside {}: {}", installation.string(), support::text::os_error_text(errno)));
    }
    return PackageFile(std::move(fd), std::move(*hash));
}

// The hash and size change only after the whole chunk has been written, so they cover exactly the
// bytes appended successfully.
std::expected<void, std::string> PackageFile::append(std::span<const std::uint8_t> chunk) {
    if (auto written = support::fd::write_all(
            m_fd.get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
        !written) {
        return std::unexpected(fmt::format("cannot write the package file: {}", support::text::os_error_text(written.error())));
    }
    m_hash.update(chunk);
    m_size += chunk.size();
    return {};
}

}  // namespace framework::updater
