// The package extraction's path checks: an archive member's name and a link's target. Whatever
// they accept must stay inside the package: a normalised path is relative, has no "..", "." or
// empty parts, and normalises to itself; an accepted link target, walked from the link's folder,
// never climbs above the package folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater_install.hpp"
#include "fuzz_check.hpp"

namespace {

std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t end = path.find('/');
    out.push_back(path.substr(0, end));
    if (end == std::string_view::npos) {
      return out;
    }
    path.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace framework::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "<member name>\n<link target>"
  const std::size_t split = input.find('\n');
  const std::string_view name = input.substr(0, split);
  const std::string_view target = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const auto path = normalize_entry_path(name);
  if (!path) {
    return 0;
  }
  check(path->size() <= name.size());
  if (!path->empty()) {
    check(path->front() != '/' && path->back() != '/');
    for (std::string_view part : parts(*path)) {
      check(!part.empty() && part != "." && part != "..");
    }
  }
  const auto again = normalize_entry_path(path->empty() ? std::string_view(".") : std::string_view(*path));
  check(again.has_value() && *again == *path);

  if (check_link_target(*path, target).has_value()) {
    check(!target.empty() && target.front() != '/');
    long depth = path->empty() ? 0 : static_cast<long>(parts(*path).size()) - 1;
    for (std::string_view part : parts(target)) {
      if (part == "..") {
        --depth;
        check(depth >= 0);
      } else if (!part.empty() && part != ".") {
        ++depth;
      }
    }
  }
  return 0;
}
