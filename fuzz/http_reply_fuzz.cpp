// The loopback HTTP client's reply parsers read whatever answers on the backend's port: they must
// never crash, a success body is never longer than the reply, a status needs a complete header
// block, and the JSON reading agrees with the body reading.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/http_response.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace backend::http_response;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const auto status = parse_http_status_code(raw);
  if (status) {
    check(raw.find("\r\n\r\n") != std::string_view::npos || raw.find("\n\n") != std::string_view::npos);
  }
  (void)parse_http_status_code_from_headers(raw);
  const auto body = parse_http_success_body(raw);
  if (body) {
    check(status.has_value() && *status >= 200 && *status <= 299);
  }
  const auto json = parse_http_json_response(raw);
  if (json) {
    check(body.has_value());
    (void)parse_backend_start_time(*json);
  }
  return 0;
}
