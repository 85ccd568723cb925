#pragma once
// The two readers behind launch_plan::parse_runtime_manifest, exposed so that tests can hold them
// against each other.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/launch_plan.hpp"

namespace launch_plan::manifest_reading {

// Reads a well-formed manifest straight into its record, without building JSON values or
// recording positions. Nothing when the text holds anything it does not handle: any fault, a
// repeated listed key, a \u escape, an escaped key, an exponent or a long number, deep nesting.
// Whatever it returns is what read_general returns for the same text.
[[nodiscard]] std::optional<RuntimeManifest> read_direct(std::string_view bytes);

// Reads any text through the strict JSON reader and reports a fault with that reader's message,
// line and column.
[[nodiscard]] std::expected<RuntimeManifest, std::string> read_general(std::string_view bytes);

}  // namespace launch_plan::manifest_reading
