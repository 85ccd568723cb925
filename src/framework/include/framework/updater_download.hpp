// One HTTP(S) GET with libcurl, for the update facility: into memory (a manifest) or, chunk by
// chunk, into a package file; bounded in size and time, https with the system's certificate
// store, redirects to https only (at most 5), and a callback per chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/updater_minisign.hpp"
#include "support/fd.hpp"

namespace framework::updater {

using Bytes = std::vector<std::uint8_t>;

struct FetchLimits {
    std::uint64_t max_bytes = 0;
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole transfer, connection included.
    std::chrono::milliseconds total_timeout{30 * 60 * 1000};
    // A transfer that moves less than one byte per second for this long is abandoned.
    std::chrono::milliseconds stall_timeout{30'000};
    // The request's User-Agent; empty sends none.
    std::string user_agent;
};

// Called for every chunk received: its length, and the length the server announced (absent when
// it announced none).
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> announced)>;

// Receives the body chunk by chunk; a failure ends the transfer with that text.
using BodySink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t> chunk)>;

// A package file in the installation's parent folder (the staging area), unnamed so that nothing
// of it can be left behind, written once front to back with its BLAKE2b-512 computed as the bytes
// arrive. Memory stays bounded whatever the package's size.
class PackageFile {
public:
    // A new, empty file beside `installation`. Fails also when libsodium, which computes the
    // BLAKE2b-512, cannot be loaded.
    [[nodiscard]] static std::expected<PackageFile, std::string> create(const std::filesystem::path& installation);

    [[nodiscard]] std::expected<void, std::string> append(std::span<const std::uint8_t> chunk);
    [[nodiscard]] std::uint64_t size() const { return m_size; }
    [[nodiscard]] Blake2bDigest blake2b() const { return m_hash.digest(); }
    // The open file, for reading (from offset 0, with pread or after a seek).
    [[nodiscard]] int fd() const { return m_fd.get(); }

private:
    PackageFile(support::fd::UniqueFd fd, Blake2b512 hash) : m_fd(std::move(fd)), m_hash(std::move(hash)) {}
    support::fd::UniqueFd m_fd;
    Blake2b512 m_hash;
    std::uint64_t m_size = 0;
};

// The body of a 200 answer, given to `sink` chunk by chunk. Any other status, a body beyond
// `limits.max_bytes`, a transfer cut short of its announced length, a sink failure and every
// transport failure is the error.
[[nodiscard]] std::expected<void, std::string> fetch_into(const std::string& url, const FetchLimits& limits,
                                                          const BodySink& sink, const ChunkCallback& on_chunk = {});

// The body of a 200 answer. Any other status, a body beyond `limits.max_bytes`, a transfer cut
// short of its announced length, and every transport failure is the error.
[[nodiscard]] std::expected<Bytes, std::string> fetch(const std::string& url, const FetchLimits& limits,
                                                      const ChunkCallback& on_chunk = {});

}  // namespace framework::updater
