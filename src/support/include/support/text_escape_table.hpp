#pragma once
// The code point table behind text::debug_quoted (internal to the support library).

#include <array>

namespace support::text::detail {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Sorted, non-overlapping, inclusive ranges.
extern const std::array<CodePointRange, 908> DEBUG_ESCAPE_RANGES;

}  // namespace support::text::detail
