/*
 * Serves web assets stored Brotli-compressed under a normalized path key, and decompresses each
 * one only when it is loaded. Entries come either from an embedded table, whose bytes are viewed
 * in place, or from insert, which keeps its own copy. Both map a key to compressed bytes, a
 * content type and script hashes. Lookups pass the request path through key_for_path first, and
 * content_type_for picks a MIME type from a file extension.
 */
#include "framework/assets.hpp"

#include <array>
#include <utility>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace framework {

// Embedded entries hold only a span over the asset's bytes, so that data must outlive the
// provider. Their keys are used as given, not through key_for_path, and a repeated key keeps the
// last entry.
AssetProvider::AssetProvider(std::span<const EmbeddedAsset> entries) {
    for (const EmbeddedAsset& asset : entries) {
        Entry entry;
        entry.compressed = asset.compressed;
        entry.content_type = std::string(asset.content_type);
        for (std::string_view hash : asset.script_hashes) {
            entry.script_hashes.emplace_back(hash);
        }
        m_entries.insert_or_assign(std::string(asset.key), std::move(entry));
    }
}

void AssetProvider::insert(std::string key, std::vector<std::uint8_t> compressed,
                           std::string content_type, std::vector<std::string> script_hashes) {
    Entry entry;
    // The span points into the shared buffer, so copies of the entry share one buffer that lives
    // as long as any of them.
    entry.owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(compressed));
    entry.compressed = std::span<const std::uint8_t>(*entry.owned);
    entry.content_type = std::move(content_type);
    entry.script_hashes = std::move(script_hashes);
    // Unlike the constructor, this normalizes the key, so insert("app.js", …) stores under
    // "/app.js" and replaces any entry already there.
    m_entries.insert_or_assign(key_for_path(key), std::move(entry));
}

// Cuts the query and fragment first. An empty or root path then means "/index.html", and a missing
// leading slash is added. So "main.js?v=2" becomes "/main.js" and "/?x" becomes "/index.html".
std::string AssetProvider::key_for_path(std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
        path = path.substr(0, cut);
    }
    if (path.empty() || path == "/") {
        return "/index.html";
    }
    std::string key;
    if (path.front() != '/') {
        key += '/';
    }
    key += path;
    return key;
}

// Each load decompresses again, since nothing decoded is cached. A missing asset and an
// undecodable one give different errors, both naming the normalized key.
std::expected<Asset, std::string> AssetProvider::load(std::string_view path) const {
    std::string key = key_for_path(path);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) {
        return std::unexpected(fmt::format("asset not found: {}", key));
    }
    auto bytes = brotli_decompress(it->second.compressed);
    if (!bytes) {
        return std::unexpected(fmt::format("asset {} cannot be decompressed: {}", key, bytes.error()));
    }
    return Asset{std::move(*bytes), it->second.content_type, it->second.script_hashes};
}

std::optional<Asset> AssetProvider::get(std::string_view path) const {
    // Drops the error text and keeps only whether the asset loaded.
    auto asset = load(path);
    if (!asset) {
        return std::nullopt;
    }
    return std::move(*asset);
}

bool AssetProvider::contains(std::string_view path) const {
    // Checks only that the key exists, not that its bytes decompress.
    return m_entries.contains(key_for_path(path));
}

std::vector<std::string> AssetProvider::keys() const {
    std::vector<std::string> keys;
    keys.reserve(m_entries.size());
    for (const auto& [key, entry] : m_entries) {
        keys.push_back(key);
    }
    return keys;
}

// Streams all the input through one decoder and appends each filled chunk of up to 16384 bytes to
// the output.
std::expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
    struct DecoderDeleter {
        void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
    };
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::unexpected(std::string("the Brotli decoder cannot be created"));
    }
    std::string out;
    std::array<std::uint8_t, 16384> buffer{};
    std::size_t available_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::size_t available_out = buffer.size();
        std::uint8_t* next_out = buffer.data();
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder lowers available_out by what it wrote. If 1000 bytes are left of 16384, this
        // appends 15384 bytes.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // A complete stream followed by more bytes is refused, not silently ignored.
                if (available_in != 0) {
                    return std::unexpected(std::string("trailing data after the Brotli stream"));
                }
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            // All input was handed over at once, so a request for more means the data ended early.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                return std::unexpected(std::string("the Brotli stream is truncated"));
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::unexpected(std::string(
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
        }
    }
}

// Takes the text from the last dot, lower-cased, so "Logo.PNG" gives image/png. A name with no
// dot, or with an unknown extension such as "archive.tar.gz", gets application/octet-stream.
std::string_view content_type_for(std::string_view file_name) {
    struct Mapping {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr std::array<Mapping, 22> MAPPINGS{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
        {".xml", "application/xml"},
        {".webmanifest", "application/manifest+json"},
    }};
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    std::string extension;
    for (char c : file_name.substr(dot)) {
        // Lowers ASCII letters only. Other bytes are kept as they are.
        extension += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const Mapping& mapping : MAPPINGS) {
        if (mapping.extension == extension) {
            return mapping.type;
        }
    }
    return "application/octet-stream";
}

}  // namespace framework
