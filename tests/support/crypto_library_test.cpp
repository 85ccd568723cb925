// libcrypto loaded on first use: one table for the whole process whatever the threads, functions
// that hash as OpenSSL does, and failures that name the library and the cause. (This suite does
// not link libcrypto itself, so the first hash really loads it.)

#include <gtest/gtest.h>

#include <string>

#include "common/library_loader_checks.hpp"
#include "common/test_support.hpp"
#include "support/crypto_library.hpp"
#include "support/sha256.hpp"

namespace {

namespace crypto = support::crypto_library;

TEST(CryptoLibrary, FirstUseFromManyThreadsLoadsOnceAndHashes) {
    struct Seen {
        const crypto::Functions* table = nullptr;
        std::string digest;
    };
    // The first hash of each thread loads the library, all of them at once.
    const auto seen = test_support::at_once_on_threads([] {
        const auto digest = support::sha256::hex_digest("abc");
        const auto loaded = crypto::library();
        return Seen{loaded ? &loaded->get() : nullptr, digest ? *digest : "failure: " + digest.error()};
    });
    ASSERT_NE(seen.front().table, nullptr) << crypto::library().error();
    for (const Seen& one : seen) {
        EXPECT_EQ(one.table, seen.front().table);
        EXPECT_EQ(one.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

// The failures of opening a file are the shared loader's (its own test); here, what names this
// library: the file it loads, and the first of its functions.
TEST(CryptoLibrary, FailuresNameTheLibraryAndTheCause) {
    test_support::expect_failures_name_the_library(crypto::load, "libz.so.1", "SHA256_Init");
    EXPECT_STREQ(crypto::LIBRARY_FILE, "libcrypto.so.3");
}

}  // namespace
