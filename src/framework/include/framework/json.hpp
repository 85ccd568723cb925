// The JSON type of the framework: key order is kept as written, which replies and payloads rely on.
#pragma once

#include <nlohmann/json.hpp>

namespace framework {

using Json = nlohmann::ordered_json;

}  // namespace framework
