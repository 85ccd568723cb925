// libcrypto loaded on first use: one table for the whole process whatever the threads, functions
// that hash as OpenSSL does, and failures that name the library and the cause. (This suite does
// not link libcrypto itself, so the first hash really loads it.)

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "support/crypto_library.hpp"
#include "support/sha256.hpp"

namespace {

namespace crypto = support::crypto_library;

TEST(CryptoLibrary, FirstUseFromManyThreadsLoadsOnceAndHashes) {
    constexpr int THREADS = 8;
    struct Seen {
        const crypto::Functions* table = nullptr;
        std::string digest;
    };
    std::latch start(THREADS);
    std::vector<std::future<Seen>> firsts;
    for (int i = 0; i < THREADS; ++i) {
        firsts.push_back(std::async(std::launch::async, [&start] {
            start.arrive_and_wait();
            // The first hash of each thread loads the library, all of them at once.
            const auto digest = support::sha256::hex_digest("abc");
            const auto loaded = crypto::library();
            return Seen{loaded ? &loaded->get() : nullptr, digest ? *digest : "failure: " + digest.error()};
        }));
    }
    std::vector<Seen> seen;
    for (auto& first : firsts) {
        seen.push_back(first.get());
    }
    ASSERT_NE(seen.front().table, nullptr) << crypto::library().error();
    for (const Seen& one : seen) {
        EXPECT_EQ(one.table, seen.front().table);
        EXPECT_EQ(one.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

// The failures of opening a file are the shared loader's (its own test); here, what names this
// library: the file it loads, and the first of its functions.
TEST(CryptoLibrary, FailuresNameTheLibraryAndTheCause) {
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {"libvelmora-absent.so.0",
         "cannot load libvelmora-absent.so.0: libvelmora-absent.so.0: cannot open shared object file: No such "
         "file or directory"},
        // A library that loads but is not this one.
        {"libz.so.1", "libz.so.1 has no function SHA256_Init"},
    };
    for (const auto& c : cases) {
        const auto loaded = crypto::load(c.file.c_str());
        ASSERT_FALSE(loaded.has_value()) << c.file;
        EXPECT_EQ(loaded.error(), c.error);
    }
    EXPECT_STREQ(crypto::LIBRARY_FILE, "libcrypto.so.3");
}

}  // namespace
