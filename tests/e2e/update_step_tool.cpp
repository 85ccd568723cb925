// Installs an update package over an installation the way the updater does, and ends itself with
// SIGKILL when the install reaches the named step: the state a crash at that moment leaves, for
// the update end-to-end test to start the real program on.
//
//   velmora-update-step-tool <installation> <package.tar.gz> <step> exchange|entries
//
// Exit codes: 2 the install failed, 3 the step never came (the install was committed).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/updater_install.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <installation> <package.tar.gz> <step> exchange|entries\n", argv[0]);
        return 64;
    }
    std::ifstream file(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto package = framework::updater::PackageFile::create(argv[1]);
    if (!package || !package->append(bytes)) {
        std::fprintf(stderr, "cannot copy the package beside %s\n", argv[1]);
        return 2;
    }
    framework::updater::InstallOptions options;
    options.atomic_exchange = std::string(argv[4]) == "exchange";
    const std::string step = argv[3];
    options.at_step = [step](std::string_view reached) {
        if (reached == step) {
            ::kill(::getpid(), SIGKILL);
        }
    };
    // The record under the program's own name, so that the program's recovery at launch takes it up.
    auto installed = framework::updater::install_package(*package, argv[1], "bin/velmora-desktop",
                                                         "velmora-update-journal", {}, options);
    if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 2;
    }
    installed->commit();
    return 3;
}
