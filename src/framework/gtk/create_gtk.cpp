#include "framework/gtk/create.hpp"

#include "framework/gtk/platform_gtk.hpp"

namespace framework::gtk {

// Supplies the framework's Platform, made as a new GtkPlatform.
std::unique_ptr<framework::Platform> create_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace framework::gtk
