/*
 * Resolves the manual download page address: a non-blank environment override, else the built-in
 * address.
 */
#include "bridge/updater_messages.hpp"

#include "support/text.hpp"

namespace bridge::updater_messages {

std::string resolve_desktop_manual_download_url() {
  return support::text::non_blank_env("VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL")
      .value_or(std::string(DEFAULT_DESKTOP_MANUAL_DOWNLOAD_URL));
}

}  // namespace bridge::updater_messages
