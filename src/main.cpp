// The program's entry point: the GTK platform and the shell assembled on it. The process ends
// inside the event loop's exit handling; its exit code comes back from app_runtime::run.

#include "app_runtime.hpp"
#include "framework/gtk/create.hpp"

int main() {
  const auto platform = framework::gtk::create_platform();
  return app_runtime::run(*platform);
}
