// Compiled-in files served under the application scheme. The files are kept Brotli-compressed and
// decompressed on each request; tools/embed_assets.cpp writes the tables that fill a provider.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

// One file as the generated code declares it: every view points at static data.
struct EmbeddedAsset {
    std::string_view key;  // "/index.html"
    std::span<const std::uint8_t> compressed;
    std::string_view content_type;
    // The CSP hash source ("'sha256-<base64>'") of a script file's bytes; none for other files.
    std::span<const std::string_view> script_hashes;
};

// One file as it is served.
struct Asset {
    std::string bytes;
    std::string content_type;
    std::vector<std::string> script_hashes;
};

class AssetProvider {
public:
    AssetProvider() = default;
    // A provider over static tables; the data is not copied.
    explicit AssetProvider(std::span<const EmbeddedAsset> entries);

    // Adds a file whose compressed bytes the provider keeps itself (tests, run-time additions).
    void insert(std::string key, std::vector<std::uint8_t> compressed, std::string content_type,
                std::vector<std::string> script_hashes = {});

    // The request path turned into a key: "" and "/" give "/index.html", a missing leading '/' is
    // added, and a query or fragment is dropped.
    [[nodiscard]] static std::string key_for_path(std::string_view path);

    // The decompressed file. Errors: "asset not found: <key>" and
    // "asset <key> cannot be decompressed".
    [[nodiscard]] std::expected<Asset, std::string> load(std::string_view path) const;
    // The same, with both failures as nullopt (the scheme layer answers 404).
    [[nodiscard]] std::optional<Asset> get(std::string_view path) const;

    [[nodiscard]] bool contains(std::string_view path) const;
    [[nodiscard]] std::vector<std::string> keys() const;

private:
    struct Entry {
        std::span<const std::uint8_t> compressed;
        std::shared_ptr<const std::vector<std::uint8_t>> owned;
        std::string content_type;
        std::vector<std::string> script_hashes;
    };
    std::map<std::string, Entry, std::less<>> m_entries;
};

// Brotli decompression of a whole buffer.
[[nodiscard]] std::expected<std::string, std::string> brotli_decompress(
    std::span<const std::uint8_t> compressed);

// The content type of a file name by its extension ("text/html", "application/javascript", ...);
// "application/octet-stream" for an unknown one.
[[nodiscard]] std::string_view content_type_for(std::string_view file_name);

}  // namespace framework
