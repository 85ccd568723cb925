// One step of an update, as the update facility does it, in a process of its own: what
// bench_updater times against the programs that do the same work in theirs. Every run is a fresh
// process, so it pays what a first update pays: the program's start and the loading of libcurl,
// libsodium and libarchive, which the facility loads on their first use.
//
//   bench_update_step download <url> <installation> <public key file> <signature file>
//       the package from `url` into a package file beside `installation`, hashed as it arrives,
//       and its signature checked against that digest
//   bench_update_step verify <package> <public key file> <signature file>
//       the package file's minisign signature (BLAKE2b-512 read from the file, Ed25519)
//   bench_update_step extract <package> <empty folder>
//       the package file unpacked into the folder
//
// Exit status 0 when the step succeeded; otherwise 1 with the reason on standard error (64 for a
// wrong command line).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater_download.hpp"
#include "framework/updater_install.hpp"
#include "framework/updater_minisign.hpp"
#include "support/fd.hpp"

namespace {

namespace updater = framework::updater;

std::expected<std::string, std::string> read_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(std::string("cannot read ") + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key and the signature, parsed from their files.
std::expected<std::pair<updater::PublicKey, updater::Signature>, std::string> read_key_and_signature(
    const char* key_path, const char* signature_path) {
    auto key_text = read_text(key_path);
    auto signature_text = read_text(signature_path);
    if (!key_text || !signature_text) {
        return std::unexpected(!key_text ? key_text.error() : signature_text.error());
    }
    auto key = updater::PublicKey::parse_file(*key_text);
    auto signature = updater::Signature::parse(*signature_text);
    if (!key || !signature) {
        return std::unexpected(!key ? key.error() : signature.error());
    }
    return std::pair{*key, *signature};
}

std::expected<void, std::string> download(const char* url, const char* installation, const char* key_path,
                                          const char* signature_path) {
    auto trust = read_key_and_signature(key_path, signature_path);
    if (!trust) {
        return std::unexpected(trust.error());
    }
    auto file = updater::PackageFile::create(installation);
    if (!file) {
        return std::unexpected(file.error());
    }
    updater::FetchLimits limits;
    limits.max_bytes = 1ULL << 30;
    auto body = updater::fetch_into(
        url, limits, [&file](std::span<const std::uint8_t> chunk) { return file->append(chunk); },
        [](std::size_t, std::optional<std::uint64_t>) {});
    if (!body) {
        return std::unexpected(body.error());
    }
    return updater::verify_prehashed(trust->first, trust->second, file->blake2b());
}

std::expected<void, std::string> verify(const char* package, const char* key_path, const char* signature_path) {
    auto trust = read_key_and_signature(key_path, signature_path);
    if (!trust) {
        return std::unexpected(trust.error());
    }
    auto hash = updater::Blake2b512::create();
    if (!hash) {
        return std::unexpected(hash.error());
    }
    const support::fd::UniqueFd fd(::open(package, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(std::string("cannot open ") + package);
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    ssize_t got = 0;
    while ((got = ::read(fd.get(), buffer.data(), buffer.size())) > 0) {
        hash->update(std::span(buffer.data(), static_cast<std::size_t>(got)));
    }
    if (got < 0) {
        return std::unexpected(std::string("cannot read ") + package);
    }
    return updater::verify_prehashed(trust->first, trust->second, hash->digest());
}

std::expected<void, std::string> extract(const char* package, const char* folder) {
    const support::fd::UniqueFd fd(::open(package, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(std::string("cannot open ") + package);
    }
    return updater::extract_package_file(fd.get(), folder);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view step = argc > 1 ? argv[1] : "";
    std::expected<void, std::string> done;
    if (step == "download" && argc == 6) {
        done = download(argv[2], argv[3], argv[4], argv[5]);
    } else if (step == "verify" && argc == 5) {
        done = verify(argv[2], argv[3], argv[4]);
    } else if (step == "extract" && argc == 4) {
        done = extract(argv[2], argv[3]);
    } else {
        std::fprintf(stderr,
                     "usage: %s download <url> <installation> <key> <signature> | verify <package> <key> <signature> "
                     "| extract <package> <folder>\n",
                     argv[0]);
        return 64;
    }
    if (!done) {
        std::fprintf(stderr, "%s failed: %s\n", argv[1], done.error().c_str());
        return 1;
    }
    return 0;
}
