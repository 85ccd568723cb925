/*
 * Picks the WebUI folder for a packaged bundle. It uses the bundle's own folder when its
 * index.html is a regular file. Otherwise it uses the data/dist fallback that webui_paths reports,
 * and logs each step through the given logger. When neither is present, it logs both missing
 * locations and returns an error text: English for the EN_US shell locale, Chinese for any other.
 */
#include "backend/packaged_webui.hpp"

#include <system_error>

#include <fmt/format.h>

#include "backend/webui_paths.hpp"
#include "log/app_helpers.hpp"
#include "state/shell_locale.hpp"
#include "support/text.hpp"

namespace packaged_webui {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> resolve_packaged_webui_dir(const fs::path& bundle_webui_dir,
                                                                const std::optional<fs::path>& root,
                                                                std::string_view default_locale,
                                                                const launch_plan::Logger& log) {
  const auto default_root = app_helpers::default_root_dir();
  const std::string_view locale = shell_locale::resolve_shell_locale(default_locale, default_root);
  const auto fallback = webui_paths::packaged_fallback_webui_dir(root, default_root);

  const fs::path index = bundle_webui_dir / "index.html";
  std::error_code ec;
  // An error from the check, such as a denied permission, leaves ec set and the result false, so
  // it counts as a missing index instead of throwing.
  if (fs::is_regular_file(index, ec)) {
    return bundle_webui_dir;
  }
  // Converted lossily once, because the log line and both error texts all show this path.
  const std::string index_text = support::text::from_utf8_lossy(index.native());
  log(fmt::format("packaged webui index is missing at {}, trying fallback data/dist", index_text));
  if (fallback) {
    log(fmt::format("using fallback webui directory: {}",
                    support::text::from_utf8_lossy(fallback->native())));
    return *fallback;
  }
  log(fmt::format(
      "packaged webui resolution failed: embedded index missing at {}, fallback index missing at {}",
      index_text, webui_paths::packaged_fallback_webui_index_display(root, default_root)));
  // Only an exact EN_US match gets the English text; any other locale the resolver returns falls
  // to the Chinese message below.
  if (locale == shell_locale::EN_US) {
    return std::unexpected(fmt::format(
        "Packaged WebUI is unavailable. Missing embedded index at {} and fallback data/dist. "
        "Please reinstall Velmora or download the matching dist.zip to data/dist.",
        index_text));
  }
  return std::unexpected(fmt::format(
      "内置 WebUI 不可用。缺少内置入口文件：{}，且回退目录 data/dist 也不可用。请重装 Velmora，"
      "或下载匹配版本的 dist.zip 到 data/dist。",
      index_text));
}

}  // namespace packaged_webui
