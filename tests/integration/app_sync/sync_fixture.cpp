/*
 * Sets up one channel end to end for a test: a local storage service, a publisher with its own key
 * and an install layout in a temporary folder. Publishing writes signed files under the service's
 * root, a sync fetches them through update_app_files, and the readers then look at the manifest,
 * request log or security log left behind.
 */
#include "sync_fixture.h"

#include "common/deployment.h"
#include "update/app_sync.h"

namespace fs = std::filesystem;

namespace talvero::test {

// The layout is built from tmp, so tmp must stay declared before it in the class.
SyncChannel::SyncChannel() : layout(InstallLayout::under(tmp / "base")) {
    Deployment d = svc.deployment();
    d.public_key_hex = publisher_.public_key_hex();
    // Replaces the deployment that talvero::deployment() hands out, so the channel made last is
    // the one in force.
    set_deployment(d);
}

void SyncChannel::publish(const FileSet& files, const std::vector<std::string>& extra_args) {
    const fs::path app = publisher_.source_app();
    // The source folder starts empty, so a file of an earlier publish that is absent from files is
    // dropped from the release.
    fs::remove_all(app);
    for (const auto& [rel, content] : files) {
        write_file(app / rel, content);
    }
    write_file(publisher_.source_runtime() / "python.exe", "python");
    publisher_.publish(svc.root() / CHANNEL, extra_args);
}

void SyncChannel::publish_manifest(const nlohmann::ordered_json& files,
                                   const std::string& signed_at) {
    // Only the manifest is replaced; the app/ objects stay as they were, so the map may disagree
    // with them.
    svc.put(std::string(CHANNEL) + "/app_manifest.json",
            publisher_.app_manifest(files, "custom", signed_at).dump());
}

std::string SyncChannel::signed_digest(const std::string& rel) const {
    const auto manifest =
        nlohmann::json::parse(read_file(svc.root() / CHANNEL / "app_manifest.json"));
    // Throws when rel is not in the manifest.
    return manifest.at("files").at(rel).get<std::string>();
}

std::string SyncChannel::sync() {
    // A refusal leaves as an exception; statuses and progress keep growing over repeated calls.
    return update::update_app_files(
        layout, svc.id_token(), [this](const std::string& s) { statuses.push_back(s); },
        [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
        CHANNEL);
}

std::vector<std::string> SyncChannel::downloads() {
    // The closing slash keeps app_manifest.json out: "talvero-user/app/f03.py" gives "f03.py".
    const std::string app = std::string(CHANNEL) + "/app/";
    std::vector<std::string> names;
    for (const LoggedRequest& r : svc.requests()) {
        const std::string name = requested_name(r.target);
        if (name.starts_with(app)) names.push_back(name.substr(app.size()));
    }
    return names;
}

std::string SyncChannel::security_log() const {
    const fs::path log = layout.data_dir / "update_security.log";
    return fs::exists(log) ? read_file(log) : std::string();
}

void SyncChannel::set_installed_signed_at(const std::string& signed_at) const {
    write_file(layout.version_file,
               nlohmann::ordered_json{
                   {"runtime_version", "r"}, {"app_version", "a"}, {"signed_at", signed_at}}
                   .dump());
}

}  // namespace talvero::test
