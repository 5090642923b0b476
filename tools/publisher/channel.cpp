#include "channel.h"

#include "runtime_zip.h"
#include "signing.h"
#include "update_verify/portable_names.h"
#include "update_verify/update_verify.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace publisher {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

void write_json(const fs::path& file, const ordered_json& value) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << value.dump(2) << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The signed file map, and a copy of each file under out/app.
ordered_json copy_app_files(const fs::path& app_dir, const fs::path& out_app) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(app_dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    if (files.empty()) throw std::runtime_error(app_dir.string() + " holds no files");
    std::sort(files.begin(), files.end());

    fs::remove_all(out_app);
    ordered_json map = ordered_json::object();
    for (const auto& file : files) {
        const fs::path rel = fs::relative(file, app_dir);
        fs::create_directories((out_app / rel).parent_path());
        fs::copy_file(file, out_app / rel, fs::copy_options::overwrite_existing);
        map[rel.generic_string()] = sha256_file_hex(file);
    }
    return map;
}

// A name as a message shows it: control characters as \u escapes, so that the
// message stays one line.
std::string shown_name(std::string_view name) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) {
            out += "\\u00";
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// Nothing is signed, or written, for an application folder holding a name that
// some OS the launcher runs on cannot hold as a file of its own.
void refuse_unportable_names(const fs::path& app_dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(app_dir)) {
        if (entry.is_regular_file())
            names.push_back(fs::relative(entry.path(), app_dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    if (const auto fault = update_verify::publishing_fault(names)) {
        throw std::runtime_error("cannot sign app/" + shown_name(fault->name) + ": the name " +
                                 fault->reason + "; nothing was published");
    }
}

// The channel prefix a folder is published for: its last name, "talvero-user" for
// .../talvero-user/ and for "." inside it alike.
std::string channel_of(const fs::path& out_dir) {
    fs::path p = fs::absolute(out_dir).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

// launcher_version of a channel's version.json, when it has one.
std::optional<ordered_json> published_launcher_version(const fs::path& version_file) {
    std::ifstream in(version_file, std::ios::binary);
    if (!in) return std::nullopt;
    const ordered_json v = ordered_json::parse(in, nullptr, false);
    if (!v.is_object() || !v.contains("launcher_version")) return std::nullopt;
    return v.at("launcher_version");
}

}  // namespace

void publish(const EVP_PKEY* key, const PublishOptions& o) {
    if (!fs::is_directory(o.app_dir))
        throw std::runtime_error(o.app_dir.string() + " is not a folder");
    if (!fs::is_directory(o.runtime_dir)) {
        throw std::runtime_error(o.runtime_dir.string() + " is not a folder");
    }
    refuse_unportable_names(o.app_dir);
    fs::create_directories(o.out_dir / "runtime");

    const ordered_json files = copy_app_files(o.app_dir, o.out_dir / "app");
    const fs::path zip_file = o.out_dir / "runtime" / "runtime.zip";
    write_runtime_zip(o.runtime_dir, zip_file);
    const std::string zip_sha256 = sha256_file_hex(zip_file);

    const std::string files_bytes = update_verify::canonical_bytes(files);
    const std::string app_version = o.app_version.value_or(sha256_hex(files_bytes).substr(0, 16));
    // Long enough to serve as the archive's digest where runtime_sha256 is left empty.
    const std::string runtime_version =
        o.runtime_version.value_or(zip_sha256.substr(0, update_verify::MIN_DIGEST_HEX));
    const std::string runtime_sha256 = o.runtime_sha256 ? zip_sha256 : "";
    const std::string channel = o.channel.value_or(channel_of(o.out_dir));
    if (channel.empty()) throw std::runtime_error("no channel name for " + o.out_dir.string());
    const std::string signed_at = o.signed_at.value_or(utc_now());

    ordered_json manifest = ordered_json::object();
    manifest["files"] = files;
    manifest["signature"] = sign_hex(key, files_bytes);
    manifest["app_version"] = app_version;
    manifest["signed_at"] = signed_at;
    if (o.meta_signature) {
        const ordered_json identity = {{"app_version", app_version}, {"signed_at", signed_at}};
        manifest["meta_signature"] = sign_hex(key, update_verify::canonical_bytes(identity));
    }
    if (o.delivery_signature) {
        // One signature over the whole delivery, so that no part of it can be served
        // with a part of another release or on another channel.
        const ordered_json delivery = {{"app_version", app_version},
                                       {"channel", channel},
                                       {"files", files},
                                       {"runtime_sha256", runtime_sha256},
                                       {"runtime_version", runtime_version},
                                       {"signed_at", signed_at}};
        manifest["channel"] = channel;
        manifest["runtime_sha256"] = runtime_sha256;
        manifest["runtime_version"] = runtime_version;
        manifest["delivery_signature"] = sign_hex(key, update_verify::canonical_bytes(delivery));
    }
    write_json(o.out_dir / update_verify::MANIFEST_NAME, manifest);

    ordered_json runtime_fields = {{"runtime_sha256", runtime_sha256},
                                   {"runtime_version", runtime_version},
                                   {"app_version", app_version}};
    ordered_json runtime_manifest = runtime_fields;
    runtime_manifest["signature"] = sign_hex(key, update_verify::canonical_bytes(runtime_fields));
    write_json(o.out_dir / update_verify::RUNTIME_MANIFEST_NAME, runtime_manifest);

    ordered_json version = {{"runtime_version", runtime_version},
                            {"app_version", o.version_app_version.value_or(app_version)}};
    if (o.runtime_prefix) version["runtime_prefix"] = *o.runtime_prefix;
    // A launcher release published into the channel stays on offer.
    if (const auto hint = published_launcher_version(o.out_dir / "version.json")) {
        version["launcher_version"] = *hint;
    }
    write_json(o.out_dir / "version.json", version);
}

}  // namespace publisher
