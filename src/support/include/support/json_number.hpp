#pragma once
// Number text shared by the JSON writer and the error messages (internal to the support library).

#include <string>

namespace support::json::detail {

// The shortest text that reads back as the same double, laid out as serde_json (ryu) writes it:
// "1.0", "0.001234", "12340000000.0", "1e30", "1.234e-7". Non-finite values give "NaN", "inf",
// "-inf" (the writer turns them into null before asking).
[[nodiscard]] std::string format_double(double value);

}  // namespace support::json::detail
