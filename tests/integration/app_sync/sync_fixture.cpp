#include "sync_fixture.h"

#include "child_process.h"
#include "common/deployment.h"
#include "publisher_run.h"
#include "update/app_sync.h"
#include "update_verify/update_verify.h"

#include <stdexcept>

namespace fs = std::filesystem;

namespace talvero::test {
namespace {

// Not the shared run_publisher: this one runs the publisher without a shell, under
// the child-process time limit, and reports its standard error.
std::string run_publisher(const std::vector<std::string>& args) {
    ChildOptions options;
    options.args = args;
    options.environment = environment_without({});
    const ChildRun run = run_child(TALVERO_PUBLISHER_BIN, options);
    if (run.exit_code != 0) {
        throw std::runtime_error("publisher failed: " + run.err);
    }
    return run.out;
}

}  // namespace

FileSet tree(const fs::path& root) {
    FileSet out;
    if (!fs::exists(root)) {
        return out;
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) {
            out[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
        }
    }
    return out;
}

SyncChannel::SyncChannel() : layout(InstallLayout::under(tmp / "base")) {
    run_publisher({"keygen", "--out", (tmp / "keys").string()});
    key_file_ = tmp / "keys/private_key.pem";
    Deployment d = svc.deployment();
    d.public_key_hex = trimmed(read_file(tmp / "keys/public_key.hex"));
    set_deployment(d);
}

void SyncChannel::publish(const FileSet& files, const std::vector<std::string>& extra_args) {
    const fs::path app = tmp / "src/app";
    fs::remove_all(app);
    for (const auto& [rel, content] : files) {
        write_file(app / rel, content);
    }
    write_file(tmp / "src/runtime/python.exe", "python");
    std::vector<std::string> args = {"publish",
                                     "--key",
                                     key_file_.string(),
                                     "--app",
                                     app.string(),
                                     "--runtime",
                                     (tmp / "src/runtime").string(),
                                     "--out",
                                     (svc.root() / CHANNEL).string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    run_publisher(args);
}

std::string SyncChannel::sign(const std::string& bytes) const {
    write_file(tmp / "to_sign.bin", bytes);
    return trimmed(run_publisher(
        {"sign", "--key", key_file_.string(), "--in", (tmp / "to_sign.bin").string()}));
}

void SyncChannel::publish_manifest(const nlohmann::ordered_json& files,
                                   const std::string& signed_at) {
    const nlohmann::ordered_json identity = {{"app_version", "custom"}, {"signed_at", signed_at}};
    nlohmann::ordered_json manifest = {
        {"files", files},
        {"signature", sign(update_verify::canonical_bytes(files))},
        {"app_version", "custom"},
        {"signed_at", signed_at},
        {"meta_signature", sign(update_verify::canonical_bytes(identity))}};
    svc.put(std::string(CHANNEL) + "/app_manifest.json", manifest.dump());
}

std::string SyncChannel::signed_digest(const std::string& rel) const {
    const auto manifest =
        nlohmann::json::parse(read_file(svc.root() / CHANNEL / "app_manifest.json"));
    return manifest.at("files").at(rel).get<std::string>();
}

std::string SyncChannel::sync() {
    return update::update_app_files(
        layout, svc.id_token(), [this](const std::string& s) { statuses.push_back(s); },
        [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
        CHANNEL);
}

std::vector<std::string> SyncChannel::downloads() {
    const std::string marker = std::string("/o/") + CHANNEL + "%2Fapp%2F";
    std::vector<std::string> names;
    for (const LoggedRequest& r : svc.requests()) {
        const auto at = r.target.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        std::string name = r.target.substr(at + marker.size());
        name = name.substr(0, name.find('?'));
        for (std::size_t p; (p = name.find("%2F")) != std::string::npos;) {
            name.replace(p, 3, "/");
        }
        names.push_back(name);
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
