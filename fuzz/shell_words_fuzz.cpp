// Splitting must never crash, and words that were split must come back unchanged when they are
// quoted, joined and split again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/shell_words.hpp"

namespace {

std::string quote(const std::string& word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto words = support::shell_words::split(text);
  if (!words) {
    if (words.error().empty()) {
      std::abort();
    }
    return 0;
  }
  std::string joined;
  for (const auto& word : *words) {
    joined += quote(word);
    joined.push_back(' ');
  }
  const auto again = support::shell_words::split(joined);
  if (!again || *again != *words) {
    std::abort();
  }
  return 0;
}
