// Saves installed records under the base folder given as argument, numbered 1, 2, …,
// until it is killed. A test kills it in the middle of a save.
#include "common/layout.h"
#include "storage/version_records.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const talvero::InstallLayout layout = talvero::InstallLayout::under(argv[1]);
    std::filesystem::create_directories(layout.install_dir);
    const std::string padding(64 * 1024, 'x');  // so that a save takes a while to write
    for (long n = 1;; ++n) {
        nlohmann::ordered_json record = {{"app_version", std::to_string(n)}, {"pad", padding}};
        talvero::storage::save_installed_version(layout, record);
    }
}
