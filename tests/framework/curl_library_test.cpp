// libcurl loaded on first use: one set-up for the whole process whatever the threads, a table whose
// functions perform a real transfer, and failures that name the library and the cause.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "common/test_support.hpp"
#include "framework/curl_library.hpp"

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

TEST(CurlLibrary, LoadsOnceForAllThreadsAndItsFunctionsTransfer) {
    // First use from several threads at once: one set-up, one table.
    std::vector<std::future<const framework::curl::Functions*>> firsts;
    for (int i = 0; i < 8; ++i) {
        firsts.push_back(std::async(std::launch::async, []() -> const framework::curl::Functions* {
            auto loaded = framework::curl::library();
            return loaded ? &loaded->get() : nullptr;
        }));
    }
    const framework::curl::Functions* table = firsts.front().get();
    ASSERT_NE(table, nullptr) << framework::curl::library().error();
    for (std::size_t i = 1; i < firsts.size(); ++i) {
        EXPECT_EQ(firsts[i].get(), table);
    }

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
    const auto absent = framework::curl::load("libvelmora-absent.so.0");
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error(),
              "cannot load libvelmora-absent.so.0: libvelmora-absent.so.0: cannot open shared object "
              "file: No such file or directory");
    // A library that loads but is not libcurl.
    const auto other = framework::curl::load("libz.so.1");
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "libz.so.1 has no function curl_global_init");
}

}  // namespace
