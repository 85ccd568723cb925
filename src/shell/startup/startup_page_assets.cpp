// The startup page's files as the build embedded them (tools/assets.cmake).
#include "startup/startup_page.hpp"
#include "velmora_shell/startup_page_files.hpp"

namespace startup_page {

std::shared_ptr<const framework::AssetProvider> embedded_assets() {
  return std::make_shared<const framework::AssetProvider>(startup_page_files());
}

}  // namespace startup_page
