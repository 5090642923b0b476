// A channel on the local storage service, published with the publisher tool under a
// key pair of its own, and an install layout in a temporary folder, for application
// file synchronisation tests.
#pragma once

#include "common/layout.h"
#include "digest.h"
#include "file_tree.h"
#include "published_channel.h"
#include "storage_service.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace talvero::test {

class SyncChannel {
public:
    static constexpr const char* CHANNEL = "talvero-user";

    SyncChannel();  // starts the service, makes a key pair, points the launcher at both

    // Publishes files as the channel's app/ with the publisher tool.
    void publish(const FileSet& files, const std::vector<std::string>& extra_args = {});

    // Writes app_manifest.json with a file map of our own choosing, signed with the
    // channel's key (ChannelPublisher::app_manifest).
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
    ChannelPublisher publisher_;
};

}  // namespace talvero::test
