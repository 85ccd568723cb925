/*
 * Chooses the shell's locale and stores it in the shared desktop state file. resolve_shell_locale
 * tries the file's "locale" key first, then three environment variables, then the caller's
 * default. Each candidate passes through normalize_shell_locale, which yields only ZH_CN or EN_US.
 * write_cached_shell_locale reads the same file, sets or removes "locale" while keeping every
 * other key, sorts the keys and replaces the file through desktop_state::replace_file.
 */
#include "state/shell_locale.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "log/app_helpers.hpp"
#include "state/desktop_state.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace shell_locale {
namespace {

std::optional<std::string_view> locale_from_env(const char* name) {
  const char* raw = std::getenv(name);
  // A variable that is unset or not valid UTF-8 counts as absent, so the next variable is tried.
  if (raw == nullptr || !support::text::is_valid_utf8(raw)) {
    return std::nullopt;
  }
  return normalize_shell_locale(raw);
}

std::optional<std::string_view> locale_from_state_file(
    const std::optional<std::filesystem::path>& root) {
  const auto path = desktop_state::resolve_desktop_state_path(root);
  if (!path) {
    return std::nullopt;
  }
  auto text = desktop_state::read_utf8_file(*path);
  // Every failure here, from a missing or unreadable file to a non-string locale, is silent and
  // lets resolve_shell_locale fall back to the environment.
  if (!text || !text->has_value()) {
    return std::nullopt;
  }
  auto value = support::json::parse_strict(**text, support::json::RepeatedKeys::last_wins());
  if (!value || !value->is_object()) {
    return std::nullopt;
  }
  const auto member = value->find("locale");
  if (member == value->end() || !member->is_string()) {
    return std::nullopt;
  }
  return normalize_shell_locale(member->get_ref<const std::string&>());
}

// The object with its members in ascending order of their keys (sorted in one pass, without a
// lookup per key, so that a file of many keys stays quick to rewrite).
support::json::Value sorted_object(support::json::Value object) {
  auto& members = object.get_ref<support::json::Value::object_t&>();
  std::vector<std::pair<std::string, support::json::Value>> entries;
  entries.reserve(members.size());
  for (auto& [key, value] : members) {
    entries.emplace_back(key, std::move(value));
  }
  // Keys are compared as bytes, so "Zed" sorts before "apple".
  std::ranges::sort(entries, {}, [](const auto& entry) { return std::string_view(entry.first); });
  support::json::Value sorted = support::json::Value::object();
  auto& sorted_members = sorted.get_ref<support::json::Value::object_t&>();
  sorted_members.reserve(entries.size());
  for (auto& [key, value] : entries) {
    sorted_members.Container::emplace_back(std::move(key), std::move(value));
  }
  return sorted;
}

}  // namespace

// Returns only the ZH_CN or EN_US constants, never a view into text, so the result outlives the
// input (an environment string or parsed JSON). For example, " zh_TW " trims to zh_TW, lowers to
// zh_tw and gives ZH_CN; "EN" gives EN_US; "fr_FR", "z" and a blank text give nullopt.
std::optional<std::string_view> normalize_shell_locale(std::string_view text) {
  const std::string_view trimmed = support::text::trim(text);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  if (trimmed == ZH_CN) {
    return ZH_CN;
  }
  if (trimmed == EN_US) {
    return EN_US;
  }
  const std::string lowered = support::text::to_ascii_lower(trimmed);
  if (lowered.size() == 1) {
    return std::nullopt;
  }
  if (lowered.starts_with("zh")) {
    return ZH_CN;
  }
  if (lowered.starts_with("en")) {
    return EN_US;
  }
  return std::nullopt;
}

std::string_view resolve_shell_locale(std::string_view default_locale,
                                      const std::optional<std::filesystem::path>& root) {
  if (auto stored = locale_from_state_file(root)) {
    return *stored;
  }
  // The first variable that normalises wins. With LC_ALL=C, the single letter is refused, and
  // LANG=en_US.UTF-8 then gives EN_US.
  for (const char* name : {"VELMORA_DESKTOP_LOCALE", "LC_ALL", "LANG"}) {
    if (auto from_env = locale_from_env(name)) {
      return *from_env;
    }
  }
  return default_locale;
}

std::expected<void, std::string> write_cached_shell_locale(
    std::optional<std::string_view> locale, const std::optional<std::filesystem::path>& root) {
  std::optional<std::string_view> normalized;
  if (locale) {
    // An unsupported text does not fail the call: it is logged and the stored locale is removed,
    // just as when locale is nullopt.
    normalized = normalize_shell_locale(*locale);
    if (!normalized) {
      // The text is the page's: quoted only up to a short length.
      app_helpers::append_desktop_log(fmt::format("unsupported shell locale '{}'; clearing cached locale",
                                                  support::text::quote_limited(*locale)));
    }
  }

  const auto path = desktop_state::resolve_desktop_state_path(root);
  // With no state path the call succeeds without writing anything.
  if (!path) {
    app_helpers::append_desktop_log(
        "shell locale state path is unavailable; skipping locale persistence");
    return {};
  }
  const std::filesystem::path directory = path->parent_path();
  if (auto created = desktop_state::create_parent_directories(directory); !created) {
    return std::unexpected(fmt::format("Failed to create shell locale directory {}: {}",
                                       directory.string(), created.error()));
  }

  auto text = desktop_state::read_utf8_file(*path);
  // A read failure, such as a file that is not valid UTF-8, returns here before anything is
  // written, so such a file is left as it is.
  if (!text) {
    return std::unexpected(
        fmt::format("Failed to read shell locale state {}: {}", path->string(), text.error()));
  }
  support::json::Value state = support::json::Value::object();
  if (text->has_value()) {
    auto parsed = support::json::parse_strict(**text, support::json::RepeatedKeys::last_wins());
    // Unlike a read failure, a text that does not parse or is not an object is replaced by an
    // empty object, so this write drops every other key that was in the file.
    if (!parsed) {
      app_helpers::append_desktop_log(
          fmt::format("failed to parse shell locale state {}: {}. resetting state file",
                      path->string(), parsed.error()));
    } else if (!parsed->is_object()) {
      app_helpers::append_desktop_log(fmt::format(
          "shell locale state {} has non-object root; resetting state file", path->string()));
    } else {
      state = std::move(*parsed);
    }
  }

  // Only the locale key changes; every other member read above is written back.
  if (normalized) {
    state["locale"] = std::string(*normalized);
  } else {
    state.erase("locale");
  }

  std::string content;
  try {
    content = support::json::write_pretty(sorted_object(std::move(state)));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Failed to serialize shell locale state: {}", error.what()));
  }
  // Replaced through a temporary file like the other two writers: a write in place that is cut
  // short would leave a file that no writer can parse, and the next writer would drop every key.
  if (auto replaced = desktop_state::replace_file(*path, content); !replaced) {
    return std::unexpected(fmt::format("Failed to write shell locale state {}: {}",
                                       path->string(), replaced.error().error));
  }
  return {};
}

}  // namespace shell_locale
