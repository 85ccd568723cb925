#pragma once
// The shell locale ("zh-CN" or "en-US"): normalisation of locale texts, resolution from the state
// file and the environment, and the writer of the state file's "locale" key.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell_locale {

inline constexpr std::string_view ZH_CN = "zh-CN";
inline constexpr std::string_view EN_US = "en-US";
inline constexpr std::string_view DEFAULT_SHELL_LOCALE = ZH_CN;

// Trims white space; "zh-CN" and "en-US" are taken as they are; otherwise the ASCII-lower-cased
// text gives "zh-CN" when it begins with "zh", "en-US" when it begins with "en" (one byte gives
// none). The result is one of the two constants above, never a view of the input.
[[nodiscard]] std::optional<std::string_view> normalize_shell_locale(std::string_view text);

// The state file's "locale", then VELMORA_DESKTOP_LOCALE, LC_ALL and LANG, each normalised, else
// `default_locale`. Never fails, never logs, caches nothing.
[[nodiscard]] std::string_view resolve_shell_locale(
    std::string_view default_locale, const std::optional<std::filesystem::path>& root);

// Stores the normalised locale in the state file, or removes "locale" when none is given or the
// text does not normalise (logged). Every other key is kept while the file parses. The file is
// replaced through a temporary file, a flush and a rename. No state file path: logged, success.
[[nodiscard]] std::expected<void, std::string> write_cached_shell_locale(
    std::optional<std::string_view> locale, const std::optional<std::filesystem::path>& root);

}  // namespace shell_locale
