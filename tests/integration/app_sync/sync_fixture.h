// A channel on the local storage service, published with the publisher tool, and an
// install layout in a temporary folder, for application file synchronisation tests.
#pragma once

#include "common/layout.h"
#include "digest.h"
#include "storage_service.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvero::test {

using FileSet = std::map<std::string, std::string>;  // "/"-relative name -> content

// Every regular file under root (links and .part files included as found).
FileSet tree(const std::filesystem::path& root);

class SyncChannel {
public:
    static constexpr const char* CHANNEL = "talvero-user";

    SyncChannel();  // starts the service, makes a key pair, points the launcher at both

    // Publishes files as the channel's app/ with the publisher tool.
    void publish(const FileSet& files, const std::vector<std::string>& extra_args = {});

    // Writes app_manifest.json with a file map of our own choosing, signed with the
    // channel's key (files and delivery identity), for maps the publisher would not
    // produce (short or capital digests, hostile names, unlisted entries).
    void publish_manifest(const nlohmann::ordered_json& files, const std::string& signed_at);

    // The signed digest of rel in the published manifest.
    std::string signed_digest(const std::string& rel) const;

    // update_app_files on the channel, recording statuses and progress.
    std::string sync();

    // Names of the app/ objects downloaded since the log was last cleared, in order.
    std::vector<std::string> downloads();

    std::string security_log() const;
    void set_installed_signed_at(const std::string& signed_at) const;

    StorageService svc;
    TempDir tmp;
    InstallLayout layout;
    std::vector<std::string> statuses;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;

private:
    std::string sign(const std::string& bytes) const;
    std::filesystem::path key_file_;
};

}  // namespace talvero::test
