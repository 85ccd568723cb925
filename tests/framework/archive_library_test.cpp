// libarchive loaded on first use: one table for the whole process whatever the threads, and
// failures that name the library and the cause. (Its functions unpack every package of the
// updater's tests.)

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "framework/archive_library.hpp"

namespace {

TEST(ArchiveLibrary, LoadsOnceForAllThreads) {
    std::vector<std::future<const framework::archive_library::Functions*>> firsts;
    for (int i = 0; i < 8; ++i) {
        firsts.push_back(std::async(std::launch::async, []() -> const framework::archive_library::Functions* {
            auto loaded = framework::archive_library::library();
            return loaded ? &loaded->get() : nullptr;
        }));
    }
    const framework::archive_library::Functions* table = firsts.front().get();
    ASSERT_NE(table, nullptr) << framework::archive_library::library().error();
    for (std::size_t i = 1; i < firsts.size(); ++i) {
        EXPECT_EQ(firsts[i].get(), table);
    }
}

TEST(ArchiveLibrary, FailuresNameTheLibraryAndTheCause) {
    const auto absent = framework::archive_library::load("libvelmora-absent.so.0");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(),
              "cannot load libvelmora-absent.so.0: libvelmora-absent.so.0: cannot open shared object "
              "file: No such file or directory");
    // A library that loads but is not libarchive.
    const auto other = framework::archive_library::load("libz.so.1");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "libz.so.1 has no function archive_read_new");
}

}  // namespace
