// The program's entry point: the GTK platform and the shell assembled on it. The event loop's exit
// handling stops the backend and ends the loop; app_runtime::run then returns the exit code, and
// the process ends here.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "framework/gtk/create.hpp"
#include "startup/app_runtime.hpp"

int main() {
  // Blocks of 128 KiB and more are mapped on their own and handed back when freed. glibc would
  // otherwise raise that limit to the size of each such block freed, and the start-up's large
  // temporaries (the logo's pixels, the first pages' files) would then stay in the heap as
  // resident free memory for the life of the process.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The main thread's heap and one more for every other thread: this process's few worker
  // threads allocate little, and an arena of their own each kept its own free pages resident.
  mallopt(M_ARENA_MAX, 2);
  const auto platform = framework::gtk::create_platform();
  const int code = app_runtime::run(*platform);
  // The orderly exit is complete here: the backend is stopped and every log line is written (each
  // line opens and closes the log). The process ends at once, without the static destructors: a
  // job of the async run time that a quit overtook (a start-up still resolving its launch plan, for
  // one) may still be running, and must not find the objects it uses destroyed under it.
  std::fflush(nullptr);
  std::_Exit(code);
}
