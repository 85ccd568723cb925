// libsodium loaded on first use: one set-up for the whole process whatever the threads, a table
// whose functions are libsodium's, and failures that name the library and the cause. (Its
// functions also verify every signed package of the updater's tests.)

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "common/library_loader_checks.hpp"
#include "framework/sodium_library.hpp"
#include "framework/updater_minisign.hpp"

namespace {

namespace sodium = framework::sodium_library;

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return bytes;
}

TEST(SodiumLibrary, FirstUseFromManyThreadsSetsUpOnceAndItsFunctionsAreLibsodiums) {
    const sodium::Functions* table = test_support::first_use_from_threads([] { return sodium::library(); });
    ASSERT_NE(table, nullptr);
    const sodium::Functions& f = *table;
    // Set up already: a second set-up says so.
    EXPECT_EQ(f.sodium_init(), 1);

    // BLAKE2b-512 of "abc" (RFC 7693, appendix A), in two pieces.
    auto hash = framework::updater::Blake2b512::create();
    ASSERT_TRUE(hash.has_value()) << hash.error();
    const std::array<std::uint8_t, 3> abc{'a', 'b', 'c'};
    hash->update(std::span(abc).first(1));
    hash->update(std::span(abc).subspan(1));
    EXPECT_EQ(hash->digest(),
              from_hex<64>("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                           "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));

    // Ed25519: RFC 8032's first test vector (the empty message), and the same signature with one
    // bit changed.
    const auto key = from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto signature = from_hex<64>(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
        "d25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(f.crypto_sign_verify_detached(signature.data(), nullptr, 0, key.data()), 0);
    signature[5] ^= 0x01;
    EXPECT_EQ(f.crypto_sign_verify_detached(signature.data(), nullptr, 0, key.data()), -1);
}

TEST(SodiumLibrary, FailuresNameTheLibraryAndTheCause) {
    // The library that loads but is not libsodium is libcrypto, which has its own BLAKE2b and
    // Ed25519.
    test_support::expect_failures_name_the_library(sodium::load, "libcrypto.so.3", "sodium_init");
}

}  // namespace
