#pragma once
// The reader's internal interface, shared by parse_strict and Document (support library only).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace support::json::detail {

struct Position {
  std::size_t line;    // from 1
  std::size_t column;  // bytes before the index on its line
};

// Where a value stood: `start` is the position of its first byte's index (so its column is the
// one of the byte before), `end` the position of the index after its last byte (the column of
// that last byte).
struct SpanRecord {
  Position start;
  Position end;
};

// Parses a document; when `spans` is given, it receives one record per value of the finished
// tree in pre-order (a container before its members, members in their order). A repeated key
// that is accepted replaces the earlier value, and its records take the place of the earlier
// value's records.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text,
                                                      std::vector<SpanRecord>* spans,
                                                      const RepeatedKeys& repeats);

}  // namespace support::json::detail
