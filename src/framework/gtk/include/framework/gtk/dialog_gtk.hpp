#pragma once
// The native folder picker. Main thread only.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "framework/plugins.hpp"

namespace framework::gtk {

// Shows a GtkFileChooserNative in select-folder mode and returns at once; `done` runs once on the
// main thread with the chosen folder, or nullopt when the user cancels.
[[nodiscard]] std::expected<void, std::string> show_folder_picker(GtkWindow* parent, const FolderPickerOptions& options,
                                                                  std::function<void(std::optional<std::filesystem::path>)> done);

} // namespace framework::gtk
