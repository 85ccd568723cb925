/*
 * Builds the page bridge script once per process: the compiled-in contract JSON is parsed into a
 * storage key and a WebSocket value, and the compiled-in script template has its three
 * placeholders replaced with the tray-restart event name and those two values. Both results are
 * function-local statics, so the parse and the fill happen on first call and every later call
 * returns the same object. The script's first use is what triggers the contract's parse. A
 * contract text that fails to parse or has an empty member goes to stop_process instead of
 * yielding a script.
 */
#include "bridge/desktop.hpp"

#include <fmt/format.h>

#include "log/app_helpers.hpp"
#include "support/json.hpp"
#include "tray/bridge_event.hpp"
#include "velmora_shell/scripts.hpp"

namespace bridge::desktop {
namespace {

// The dashboard's chat transport contract, shared with the dashboard's own build.
constexpr std::string_view CHAT_TRANSPORT_CONTRACT_JSON = R"json({
  "storageKey": "chat.transportMode",
  "websocketValue": "websocket"
}
)json";

constexpr std::string_view TRAY_RESTART_PLACEHOLDER = "{TRAY_RESTART_BACKEND_EVENT}";
constexpr std::string_view STORAGE_KEY_PLACEHOLDER = "{CHAT_TRANSPORT_MODE_STORAGE_KEY}";
constexpr std::string_view WEBSOCKET_PLACEHOLDER = "{CHAT_TRANSPORT_MODE_WEBSOCKET}";

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes just past the inserted value, so a value that itself contains the
  // placeholder is not replaced again and the loop ends: "{X}" replaced by "a{X}" at 0 resumes at
  // 4, past the new text.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::expected<DesktopBridgeChatTransportContract, std::string> parse_chat_transport_contract(
    std::string_view text) {
  auto document = support::json::Document::parse(text);
  if (!document) {
    return std::unexpected(
        fmt::format("desktop bridge chat transport contract must be valid JSON: {}", document.error()));
  }
  const auto& root = document->root();
  auto key = document->get_string(root, "storageKey");
  // The second lookup runs only when the first succeeded; otherwise value is a default-constructed
  // expected, which holds a value, so the error reported below comes from key.
  auto value = key ? document->get_string(root, "websocketValue") : std::expected<std::string, std::string>();
  if (!key || !value) {
    return std::unexpected(fmt::format("desktop bridge chat transport contract must be valid JSON: {}",
                                       key ? value.error() : key.error()));
  }
  // Empty members are checked separately from lookup failures so the message names which member is
  // empty.
  if (key->empty()) {
    return std::unexpected(
        std::string("desktop bridge chat transport contract storageKey must be non-empty"));
  }
  if (value->empty()) {
    return std::unexpected(
        std::string("desktop bridge chat transport contract websocketValue must be non-empty"));
  }
  return DesktopBridgeChatTransportContract{std::move(*key), std::move(*value)};
}

const DesktopBridgeChatTransportContract& desktop_bridge_chat_transport_contract() {
  // A lambda-initialised local static: the language runs the initialisation once, with concurrent
  // first callers waiting for it.
  static const DesktopBridgeChatTransportContract CONTRACT = [] {
    auto contract = parse_chat_transport_contract(CHAT_TRANSPORT_CONTRACT_JSON);
    if (!contract) {
      app_helpers::stop_process(contract.error());
    }
    return std::move(*contract);
  }();
  return CONTRACT;
}

std::string fill_bootstrap_template(std::string_view script_template, std::string_view tray_restart_event,
                                    const DesktopBridgeChatTransportContract& contract) {
  std::string script(script_template);
  // Replacements run in this order, so placeholder text inside the event name would still be
  // replaced by the two later passes.
  replace_all(script, TRAY_RESTART_PLACEHOLDER, tray_restart_event);
  replace_all(script, STORAGE_KEY_PLACEHOLDER, contract.storage_key);
  replace_all(script, WEBSOCKET_PLACEHOLDER, contract.websocket_value);
  return script;
}

const std::string& desktop_bridge_bootstrap_script() {
  // Initialising this static calls desktop_bridge_chat_transport_contract, so the contract is
  // parsed, or the process stopped, on the script's first use.
  static const std::string SCRIPT =
      fill_bootstrap_template(velmora::scripts::desktop_bridge_js,
                              tray::bridge_event::TRAY_RESTART_BACKEND_EVENT,
                              desktop_bridge_chat_transport_contract());
  return SCRIPT;
}

}  // namespace bridge::desktop
