// The release manifest reader must never crash on what an update server sends, and what it
// accepts must be usable: a package address that is itself an allowed update address and a
// version that prints and reads back as the same version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/updater_manifest.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto base = support::url::Url::parse("https://releases.example.com/desktop/channels/stable/latest.json");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view target : {std::string_view("linux-x86_64"), std::string_view("linux-aarch64")}) {
    const auto manifest = framework::updater::parse_release_manifest(text, *base, target);
    if (!manifest) {
      check(!manifest.error().empty());
      continue;
    }
    const auto url = support::url::Url::parse(manifest->package_url);
    check(url.has_value());
    check(framework::updater::check_update_address(*url).has_value());
    const auto again = support::semver::Version::parse(manifest->version.to_string());
    check(again.has_value() && *again == manifest->version);
  }
  return 0;
}
