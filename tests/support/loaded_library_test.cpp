// Opening a library on first use and filling its table: the failures every loader reports through
// this code (the loaders' own tests add the library each one names), and the first function that is
// missing named in the table's order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/library_loader_checks.hpp"
#include "common/test_support.hpp"
#include "support/loaded_library.hpp"

namespace {

namespace loaded_library = support::loaded_library;

TEST(LoadedLibrary, FailuresToOpenNameTheFileAndTheCause) {
    test_support::TempDir dir;
    const std::string folder = dir.path().string();
    const std::string text_file = (dir.path() / "libnot-a-library.so.1").string();
    // Longer than an ELF header, so that the header itself is refused.
    test_support::write_file(text_file, std::string(4096, 'x'));
    const struct {
        std::string file;
        std::string error;
    } cases[] = {
        {test_support::ABSENT_LIBRARY, test_support::ABSENT_LIBRARY_ERROR},
        {folder, "cannot load " + folder + ": " + folder + ": cannot read file data: Is a directory"},
        {text_file, "cannot load " + text_file + ": " + text_file + ": invalid ELF header"},
    };
    for (const auto& c : cases) {
        const auto opened = loaded_library::open(c.file.c_str());
        ASSERT_FALSE(opened.has_value()) << c.file;
        EXPECT_EQ(opened.error(), c.error);
    }
}

TEST(LoadedLibrary, TheFirstMissingFunctionInTheTablesOrderIsNamed) {
    struct Functions {
        decltype(&::dlsym) present = nullptr;
        decltype(&::dlsym) missing = nullptr;
        decltype(&::dlsym) also_missing = nullptr;
    };
    const auto bind_all = [](const char* second, const char* third) {
        return [second, third](void* handle, Functions& f) {
            return std::vector<loaded_library::Lookup>{
                loaded_library::bind(handle, "zlibVersion", f.present),
                loaded_library::bind(handle, second, f.missing),
                loaded_library::bind(handle, third, f.also_missing),
            };
        };
    };
    const auto failed = loaded_library::load<Functions>("libz.so.1", bind_all("velmora_absent_one", "velmora_absent_two"));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "libz.so.1 has no function velmora_absent_one");

    const auto loaded = loaded_library::load<Functions>("libz.so.1", bind_all("deflate", "inflate"));
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_NE(loaded->present, nullptr);
    EXPECT_NE(loaded->missing, nullptr);
    EXPECT_NE(loaded->also_missing, nullptr);
}

}  // namespace
