// The runtime manifest's two readers must agree: whatever the direct reader takes is what the
// general reader (the strict JSON reader underneath) returns for the same bytes, and the public
// reader's result, message included, is always the general reader's.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/launch_plan_manifest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto general = launch_plan::manifest_reading::read_general(text);
  const auto direct = launch_plan::manifest_reading::read_direct(text);
  if (direct) {
    check(general.has_value());
    check(*direct == *general);
  }
  const auto parsed = launch_plan::parse_runtime_manifest(text);
  check(parsed.has_value() == general.has_value());
  check(parsed ? *parsed == *general : parsed.error() == general.error());
  return 0;
}
