#pragma once
// What every loader of a library loaded on first use is checked for: its first use from many
// threads at once gives them all one table, and its failures name the library and the cause (the
// shared loader's own failure to open an absent library is written here once).

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <string>
#include <vector>

namespace test_support {

// A library file that exists nowhere, and the shared loader's failure to open it: the file, then
// the dynamic linker's own text.
inline constexpr char ABSENT_LIBRARY[] = "libvelmora-absent.so.0";
inline constexpr char ABSENT_LIBRARY_ERROR[] =
    "cannot load libvelmora-absent.so.0: libvelmora-absent.so.0: cannot open shared object file: No such file or "
    "directory";

// Runs `work` on `threads` threads that start it at the same moment; what each returned, in order.
template <class Work>
auto at_once_on_threads(Work work, int threads = 8) {
  std::latch start(threads);
  std::vector<std::future<decltype(work())>> runs;
  for (int i = 0; i < threads; ++i) {
    runs.push_back(std::async(std::launch::async, [&start, &work] {
      start.arrive_and_wait();
      return work();
    }));
  }
  std::vector<decltype(work())> results;
  for (auto& run : runs) {
    results.push_back(run.get());
  }
  return results;
}

// The table that `library` (a loader's library()) answers when it is first called from many
// threads at once, which must be one and the same for all of them; nullptr, with the test failed
// saying why, when there is none or two threads got different ones.
template <class Library>
auto first_use_from_threads(Library library) -> decltype(&library()->get()) {
  const auto tables = at_once_on_threads([&library] {
    auto loaded = library();
    return loaded ? &loaded->get() : nullptr;
  });
  if (tables.front() == nullptr) {
    ADD_FAILURE() << "the library did not load: " << library().error();
    return nullptr;
  }
  for (const auto* table : tables) {
    if (table != tables.front()) {
      ADD_FAILURE() << "two threads got different tables";
      return nullptr;
    }
  }
  return tables.front();
}

// The failures of `load` (a loader's load(file)) that name its library: a file that does not
// exist, with the file and the cause (the shared loader's text), and `other`, a library that
// loads but is not this one, with the first function of the table that it lacks.
template <class Load>
void expect_failures_name_the_library(Load load, const std::string& other, const std::string& first_function) {
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {ABSENT_LIBRARY, ABSENT_LIBRARY_ERROR},
      {other, other + " has no function " + first_function},
  };
  for (const auto& c : cases) {
    const auto loaded = load(c.file.c_str());
    ASSERT_FALSE(loaded.has_value()) << c.file;
    EXPECT_EQ(loaded.error(), c.error) << c.file;
  }
}

}  // namespace test_support
