// The runtime archive: every regular file under the runtime folder, named relative
// to it with "/" separators, deflated, with its Unix mode kept so that python.exe
// stays executable after unpacking.
#pragma once

#include <filesystem>

namespace publisher {

// Writes the archive to zip_file (replacing it). Throws std::runtime_error.
void write_runtime_zip(const std::filesystem::path& runtime_dir,
                       const std::filesystem::path& zip_file);

}  // namespace publisher
