#pragma once
// The page bridge script: the compiled-in template completed once with the tray-restart event
// name and the chat transport contract.

#include <expected>
#include <string>
#include <string_view>

namespace bridge::desktop {

// The dashboard's chat transport setting: the local-storage key and the value that selects the
// WebSocket transport.
struct DesktopBridgeChatTransportContract {
  std::string storage_key;
  std::string websocket_value;
};

// Parses a contract text; the error is the stop message of a compiled-in text that fails.
[[nodiscard]] std::expected<DesktopBridgeChatTransportContract, std::string> parse_chat_transport_contract(
    std::string_view text);

// The compiled-in contract, parsed on first use. A compiled-in text that does not parse or has an
// empty member stops the process.
[[nodiscard]] const DesktopBridgeChatTransportContract& desktop_bridge_chat_transport_contract();

// The finished script, built on first use and shared read-only for the life of the process.
[[nodiscard]] const std::string& desktop_bridge_bootstrap_script();

// The template with its three placeholders replaced.
[[nodiscard]] std::string fill_bootstrap_template(std::string_view script_template,
                                                  std::string_view tray_restart_event,
                                                  const DesktopBridgeChatTransportContract& contract);

}  // namespace bridge::desktop
