// Talvero launcher: start-up.
#include "common/layout.h"

#include <cstdio>
#include <exception>

int main() {
    talvero::InstallLayout layout;
    try {
        layout = talvero::InstallLayout::from_environment();
        talvero::create_install_dir(layout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvero: cannot create the install directory: %s\n", e.what());
        return 1;
    }
    return 0;
}
