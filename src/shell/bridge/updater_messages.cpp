#include "bridge/updater_messages.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace bridge::updater_messages {

std::string resolve_desktop_manual_download_url() {
  const char* raw = std::getenv("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL");
  if (raw != nullptr && support::text::is_valid_utf8(raw)) {
    const std::string_view trimmed = support::text::trim(raw);
    if (!trimmed.empty()) {
      return std::string(trimmed);
    }
  }
  return std::string(DEFAULT_DESKTOP_MANUAL_DOWNLOAD_URL);
}

}  // namespace bridge::updater_messages
