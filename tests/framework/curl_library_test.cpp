// libcurl loaded on first use: one set-up for the whole process whatever the threads, a table whose
// functions perform a real transfer, and failures that name the library and the cause.

#include <gtest/gtest.h>

#include <string>

#include "common/library_loader_checks.hpp"
#include "common/test_support.hpp"
#include "framework/curl_library.hpp"

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

TEST(CurlLibrary, LoadsOnceForAllThreadsAndItsFunctionsTransfer) {
    // First use from several threads at once: one set-up, one table.
    const framework::curl::Functions* table = test_support::first_use_from_threads([] { return framework::curl::library(); });
    ASSERT_NE(table, nullptr);

    // The table's functions are libcurl's: a whole transfer of a local file through them.
    test_support::TempDir dir;
    const auto file = dir.path() / "package.bin";
    const std::string bytes = "velmora package bytes\n";
    test_support::write_file(file, bytes);
    CURL* curl = table->easy_init();
    ASSERT_NE(curl, nullptr);
    std::string body;
    const std::string url = "file://" + file.string();
    EXPECT_EQ(table->easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(table->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
    EXPECT_EQ(table->easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);
    EXPECT_EQ(table->easy_perform(curl), CURLE_OK);
    curl_off_t size = -1;
    EXPECT_EQ(table->easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    table->easy_cleanup(curl);
    EXPECT_EQ(body, bytes);
    EXPECT_EQ(size, static_cast<curl_off_t>(bytes.size()));
    EXPECT_STREQ(table->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
}

TEST(CurlLibrary, FailuresNameTheLibraryAndTheCause) {
    test_support::expect_failures_name_the_library(framework::curl::load, "libz.so.1", "curl_global_init");
}

}  // namespace
