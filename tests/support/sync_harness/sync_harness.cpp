// One installation step in a process of its own, so that tests can kill it at any
// moment: `sync_harness runtime|app BASE STORAGE_URL BUCKET CA_BUNDLE ID_TOKEN PREFIX
// PUBLIC_KEY_HEX [EXPECTED_HASH]`. BASE is the folder the install layout lies under;
// PUBLIC_KEY_HEX checks the manifests (empty: the compiled-in key). Prints
// "done <result>" and exits 0 on success, prints the error and exits 1 otherwise.
// Like the launcher it keeps the launcher log in the layout's data folder, unless
// TALVERO_BENCH_NO_LOG=1 (the benchmark's run without it).
#include "common/deployment.h"
#include "common/launcher_log.h"
#include "common/layout.h"
#include "platform/system.h"
#include "update/app_sync.h"
#include "update/runtime_install.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    talvero::platform::pin_local_time_zone();  // as the launcher's start does
    if (argc < 9) {
        std::fprintf(
            stderr,
            "usage: %s runtime|app BASE STORAGE_URL BUCKET CA_BUNDLE ID_TOKEN PREFIX KEY [HASH]\n",
            argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    talvero::Deployment d = talvero::Deployment::compiled();
    d.storage_url = argv[3];
    d.storage_bucket = argv[4];
    d.ca_bundle = argv[5];
    if (*argv[8] != '\0') {
        d.public_key_hex = argv[8];
    }
    talvero::set_deployment(d);
    const talvero::InstallLayout layout = talvero::InstallLayout::under(argv[2]);
    if (const char* off = std::getenv("TALVERO_BENCH_NO_LOG"); !off || std::string(off) != "1")
        talvero::launcher_log::open(layout.data_dir);
    try {
        std::string result;
        if (mode == "runtime" && argc >= 10) {
            talvero::update::install_runtime(layout, argv[6], nullptr, nullptr, argv[7], argv[9]);
        } else if (mode == "app") {
            result = talvero::update::update_app_files(layout, argv[6], nullptr, nullptr, argv[7]);
        } else {
            std::fprintf(stderr, "unknown mode or missing hash: %s\n", mode.c_str());
            return 2;
        }
        std::printf("done %s\n", result.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
