// Build-time tool: compresses files with Brotli (quality 11) and writes C++ that holds them for a
// framework::AssetProvider, with the content type of each file and, for a script file, the CSP
// hash source of its bytes ("'sha256-<base64>'"). Inline scripts of an HTML file get none: the
// application serves its pages without a content security policy.
//
// embed_assets --function <ns::name> --base <dir> --header <out.hpp> --source <out.cpp>
//              --include <header as included> <files...>
// A file given relatively is taken under --base; its key is its path under --base with a leading
// '/' ("/index.html").
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "framework/assets.hpp"

namespace {

struct Options {
    std::string function;
    std::filesystem::path base;
    std::filesystem::path header;
    std::filesystem::path source;
    std::string include;
    std::vector<std::filesystem::path> files;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "embed_assets: %s needs a value\n", argv[i]);
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        std::optional<std::string> got;
        if (arg == "--function" && (got = value())) {
            options.function = *got;
        } else if (arg == "--base" && (got = value())) {
            options.base = *got;
        } else if (arg == "--header" && (got = value())) {
            options.header = *got;
        } else if (arg == "--source" && (got = value())) {
            options.source = *got;
        } else if (arg == "--include" && (got = value())) {
            options.include = *got;
        } else if (arg.starts_with("--")) {
            std::fprintf(stderr, "embed_assets: unknown option %s\n", argv[i]);
            return std::nullopt;
        } else {
            options.files.emplace_back(arg);
        }
    }
    if (options.function.empty() || options.base.empty() || options.header.empty() || options.source.empty() ||
        options.include.empty()) {
        std::fprintf(stderr, "embed_assets: --function, --base, --header, --source and --include are required\n");
        return std::nullopt;
    }
    return options;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::vector<std::uint8_t>> compress(const std::string& data, bool text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                              data.size(), reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                              out.data()) == BROTLI_FALSE) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

std::string csp_hash(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return "'sha256-" + encoded + "'";
}

std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool write_if_changed(const std::filesystem::path& path, const std::string& text) {
    if (auto old = read_file(path); old && *old == text) {
        return true;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        return 2;
    }
    std::string ns;
    std::string name = options->function;
    if (auto cut = name.rfind("::"); cut != std::string::npos) {
        ns = name.substr(0, cut);
        name = name.substr(cut + 2);
    }

    std::ostringstream data;
    std::ostringstream table;
    int index = 0;
    for (const auto& given : options->files) {
        std::filesystem::path file = given.is_absolute() ? given : options->base / given;
        auto content = read_file(file);
        if (!content) {
            std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
            return 1;
        }
        // Appended rather than "/" + path: GCC 12 at -O3 reports a false -Wrestrict inside
        // libstdc++ for a literal prepended to a temporary string.
        std::string key = "/";
        key += std::filesystem::relative(file, options->base).generic_string();
        if (key.starts_with("/..")) {
            std::fprintf(stderr, "embed_assets: %s is not under %s\n", file.c_str(), options->base.c_str());
            return 1;
        }
        std::string_view type = framework::content_type_for(key);
        bool text = type.starts_with("text/") || type == "application/json" || type == "image/svg+xml";
        auto compressed = compress(*content, text);
        if (!compressed) {
            std::fprintf(stderr, "embed_assets: cannot compress %s\n", file.c_str());
            return 1;
        }
        data << "// " << key << ": " << content->size() << " bytes, " << compressed->size() << " compressed\n";
        data << "constexpr std::uint8_t DATA_" << index << "[] = {";
        for (std::size_t i = 0; i < compressed->size(); ++i) {
            data << (i % 24 == 0 ? "\n    " : " ") << static_cast<unsigned>((*compressed)[i]) << ",";
        }
        data << "\n};\n";
        std::vector<std::string> hashes;
        if (type == "text/javascript") {
            hashes.push_back(csp_hash(*content));
        }
        std::string hashes_span = "{}";
        if (!hashes.empty()) {
            data << "constexpr std::string_view HASHES_" << index << "[] = {";
            for (const std::string& hash : hashes) {
                data << cpp_string(hash) << ", ";
            }
            data << "};\n";
            hashes_span = "HASHES_" + std::to_string(index);
        }
        table << "    framework::EmbeddedAsset{" << cpp_string(key) << ", DATA_" << index << ", " << cpp_string(type)
              << ", " << hashes_span << "},\n";
        ++index;
    }

    std::string open_ns = ns.empty() ? "" : "namespace " + ns + " {\n\n";
    std::string close_ns = ns.empty() ? "" : "\n}  // namespace " + ns + "\n";
    std::string header = "// Generated by tools/embed_assets.cpp; do not edit.\n#pragma once\n\n"
                         "#include \"framework/assets.hpp\"\n\n" + open_ns +
                         "[[nodiscard]] framework::AssetProvider " + name + "();\n" + close_ns;
    std::ostringstream source;
    source << "// Generated by tools/embed_assets.cpp; do not edit.\n#include \"" << options->include << "\"\n\n"
           << "#include <cstdint>\n#include <string_view>\n\nnamespace {\n\n"
           << data.str() << "\n";
    if (index > 0) {
        source << "constexpr framework::EmbeddedAsset ASSETS[] = {\n" << table.str() << "};\n";
    }
    source << "\n}  // namespace\n\n" << open_ns << "framework::AssetProvider " << name << "() {\n"
           << (index > 0 ? "    return framework::AssetProvider(ASSETS);\n" : "    return {};\n") << "}\n" << close_ns;
    if (!write_if_changed(options->header, header) || !write_if_changed(options->source, source.str())) {
        std::fprintf(stderr, "embed_assets: cannot write the output\n");
        return 1;
    }
    return 0;
}
