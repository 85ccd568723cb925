#pragma once
// Creates the GTK platform without exposing GTK to the caller: the program's entry point includes
// this header only.

#include <memory>

#include "framework/platform.hpp"

namespace framework::gtk {

[[nodiscard]] std::unique_ptr<framework::Platform> create_platform();

}  // namespace framework::gtk
