// Publishing a launcher release into a channel folder: the programs under launcher/,
// the signed launcher_manifest.json, and launcher_version in version.json.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <string>

namespace publisher {

struct LauncherOptions {
    std::filesystem::path out_dir;  // the channel folder; its version.json must exist
    std::string version;            // 1 to 4 decimal numbers with dots
    std::optional<std::filesystem::path> windows_program;  // Talvero.exe
    std::optional<std::filesystem::path> linux_program;    // talvero
    std::optional<std::string> signed_at;                  // default: now
};

// Copies the programs to out/launcher/Talvero.exe and out/launcher/talvero, signs
// their digests with the version (a program not given: its digest is the empty text,
// and an earlier copy of it is removed), and sets launcher_version in version.json,
// keeping its other members and their order. Throws std::runtime_error.
void publish_launcher(const EVP_PKEY* key, const LauncherOptions& options);

}  // namespace publisher
