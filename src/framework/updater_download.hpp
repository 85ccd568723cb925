// One HTTP(S) GET with libcurl into memory, for the update facility: bounded in size and time,
// https with the system's certificate store, redirects to https only, and a callback per chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace framework::updater {

using Bytes = std::vector<std::uint8_t>;

struct FetchLimits {
    std::uint64_t max_bytes = 0;
    std::chrono::milliseconds connect_timeout{15'000};
    // The whole transfer, connection included.
    std::chrono::milliseconds total_timeout{30 * 60 * 1000};
    // A transfer that moves less than one byte per second for this long is abandoned.
    std::chrono::milliseconds stall_timeout{30'000};
};

// Called for every chunk received: its length, and the length the server announced (absent when
// it announced none).
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> announced)>;

// The body of a 200 answer. Any other status, a body beyond `limits.max_bytes`, a transfer cut
// short of its announced length, and every transport failure is the error.
[[nodiscard]] std::expected<Bytes, std::string> fetch(const std::string& url, const FetchLimits& limits,
                                                      const ChunkCallback& on_chunk = {});

}  // namespace framework::updater
