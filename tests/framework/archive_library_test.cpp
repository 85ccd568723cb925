// libarchive loaded on first use: one table for the whole process whatever the threads, and
// failures that name the library and the cause. (Its functions unpack every package of the
// updater's tests.)

#include <gtest/gtest.h>

#include "common/library_loader_checks.hpp"
#include "framework/archive_library.hpp"

namespace {

TEST(ArchiveLibrary, LoadsOnceForAllThreads) {
    EXPECT_NE(test_support::first_use_from_threads([] { return framework::archive_library::library(); }), nullptr);
}

TEST(ArchiveLibrary, FailuresNameTheLibraryAndTheCause) {
    test_support::expect_failures_name_the_library(framework::archive_library::load, "libz.so.1", "archive_read_new");
}

}  // namespace
