// The one module of the benchmarks' module folder (build/bench/web-extensions), under the page
// channel module's file name: the program takes a module folder only when it holds that module
// alone, yet the page round trip benchmarks need two modules in the same web process (the page
// channel's, which carries the measured page calls, and their bare reference). WebKit loads this
// one; it loads the real two from a folder of their own in the build tree (the paths are compiled
// in) and starts each as WebKit would have: through its initializer with user data when it has
// one, through the plain one otherwise, with the same arguments. Its work ends there: every
// message afterwards goes straight through the two modules' own handlers, so the comparison of
// the two stays fair.
//
// Like the modules it loads, it names no library: dlopen() and GLib are already loaded in the web
// process.

#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <array>

namespace {

using Initialize = void (*)(WebKitWebExtension*);
using InitializeWithUserData = void (*)(WebKitWebExtension*, const GVariant*);

constexpr std::array<const char*, 2> MODULES = {BENCH_PAGE_CHANNEL_MODULE, BENCH_BARE_MESSAGE_MODULE};

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* user_data) {
    for (const char* path : MODULES) {
        // Loaded for the life of the web process, as WebKit keeps its own modules: the handle is
        // never closed, since the module's signal handlers stay connected.
        void* module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // The page then lacks that module's function, and the run cannot complete: this line
            // says why.
            g_critical("the benchmark module %s cannot be loaded: %s", path, ::dlerror());
            continue;
        }
        // dlsym() with a handle searches that module (and what it names, which is nothing), so
        // this module's own initializer is never found in its place.
        if (auto with_data = reinterpret_cast<InitializeWithUserData>(
                ::dlsym(module, "webkit_web_extension_initialize_with_user_data"))) {
            with_data(extension, user_data);
        } else if (auto plain = reinterpret_cast<Initialize>(::dlsym(module, "webkit_web_extension_initialize"))) {
            plain(extension);
        } else {
            g_critical("the benchmark module %s has no WebKit initializer", path);
        }
    }
}
