/*
 * Holds the menu texts for the two locales and rewrites every item's label from them. Each update
 * resolves the locale afresh, picks the English set only for "en-US", chooses the toggle text from
 * the given or observed window visibility, and sets all seven items, logging any refused change
 * and carrying on.
 */
#include "tray/labels.hpp"

#include <fmt/format.h>

#include "state/shell_locale.hpp"
#include "tray/menu_state.hpp"
#include "window/main_window.hpp"

namespace tray::labels {
namespace {

constexpr TrayMenuTexts CHINESE{
    .hide_window = "隐藏 Velmora",
    .show_window = "显示 Velmora",
    .reload_window = "重载界面",
    .restart_backend = "重启后端",
    .launch_at_login = "开机自启",
    .silent_launch = "静默启动",
    .close_to_tray = "关闭到托盘",
    .quit = "退出",
};

constexpr TrayMenuTexts ENGLISH{
    .hide_window = "Hide Velmora",
    .show_window = "Show Velmora",
    .reload_window = "Reload UI",
    .restart_backend = "Restart Backend",
    .launch_at_login = "Launch at Login",
    .silent_launch = "Silent Launch",
    .close_to_tray = "Close to Tray",
    .quit = "Quit",
};

// Plain and check items take a new text the same way.
template <typename Item>
void set_text_logging_failure(const Item& item, std::string_view text, std::string_view id,
                              const app_helpers::Logger& log) {
  if (auto done = item.set_text(std::string(text)); !done) {
    log(fmt::format("failed to update tray menu text for {}: {}", id, done.error()));
  }
}

}  // namespace

// Only exactly "en-US" selects English. Any other text, including an unnormalised "en" passed as
// the default, gives Chinese.
const TrayMenuTexts& tray_menu_texts(std::string_view locale) noexcept {
  return locale == shell_locale::EN_US ? ENGLISH : CHINESE;
}

std::string_view toggle_text(const TrayMenuTexts& texts, bool visible) noexcept {
  return visible ? texts.hide_window : texts.show_window;
}

// A missing window and a failed visibility query both count as visible, so the toggle then offers
// to hide.
bool main_window_visible_or_assumed(const framework::AppHandle& app) {
  const auto window = app.get_window(window::main_window::MAIN_WINDOW_LABEL);
  if (!window) {
    return true;
  }
  return window->is_visible().value_or(true);
}

void update_tray_menu_labels_with_visibility(const framework::AppHandle& app,
                                             std::string_view default_locale,
                                             std::optional<bool> visible) {
  const TrayMenuState* state = app.try_state<TrayMenuState>();
  // Without a managed TrayMenuState, nothing is changed and nothing is logged.
  if (state == nullptr) {
    return;
  }
  const auto& texts =
      tray_menu_texts(shell_locale::resolve_shell_locale(default_locale, app_helpers::default_root_dir()));
  // A given value is used instead of querying the window. For example, false gives "Show Velmora"
  // or "显示 Velmora".
  const bool shown = visible.has_value() ? *visible : main_window_visible_or_assumed(app);
  const app_helpers::Logger log = app_helpers::append_desktop_log;
  // Each item is set independently, so one logged failure does not stop the rest.
  set_menu_text_safe(state->toggle_window, toggle_text(texts, shown), TOGGLE_WINDOW_ID, log);
  set_menu_text_safe(state->reload_window, texts.reload_window, RELOAD_WINDOW_ID, log);
  set_menu_text_safe(state->restart_backend, texts.restart_backend, RESTART_BACKEND_ID, log);
  set_check_menu_text_safe(state->launch_at_login, texts.launch_at_login, LAUNCH_AT_LOGIN_ID, log);
  set_check_menu_text_safe(state->silent_launch, texts.silent_launch, SILENT_LAUNCH_ID, log);
  set_check_menu_text_safe(state->close_to_tray, texts.close_to_tray, CLOSE_TO_TRAY_ID, log);
  set_menu_text_safe(state->quit, texts.quit, QUIT_ID, log);
}

// Both wrappers forward to the one template, so plain and check items log failures with the same
// message.
void set_menu_text_safe(const framework::MenuItem& item, std::string_view text,
                        std::string_view id, const app_helpers::Logger& log) {
  set_text_logging_failure(item, text, id, log);
}

void set_check_menu_text_safe(const framework::CheckMenuItem& item, std::string_view text,
                              std::string_view id, const app_helpers::Logger& log) {
  set_text_logging_failure(item, text, id, log);
}

}  // namespace tray::labels
