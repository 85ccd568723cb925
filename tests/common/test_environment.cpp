// Gives every test binary the locations of the source tree and the build tree in its environment,
// whether it runs under CTest or by hand. Values already set win.
#include <cstdlib>

namespace {

struct TestEnvironment {
  TestEnvironment() {
    ::setenv("VELMORA_SOURCE_ROOT", VELMORA_TEST_SOURCE_ROOT, 0);
    ::setenv("VELMORA_BUILD_ROOT", VELMORA_TEST_BUILD_ROOT, 0);
  }
};

// Runs before main, while the process is still single-threaded.
const TestEnvironment TEST_ENVIRONMENT;

} // namespace
