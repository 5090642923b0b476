/*
 * Adds a launcher release to a channel folder that already has a version.json. The version, the
 * signing time and that file are checked before anything is written. Programs are then copied and
 * hashed, the digests are signed into the launcher manifest, and version.json is rewritten to
 * announce the version.
 */
#include "launcher_release.h"

#include "signing.h"
#include "update_verify/update_verify.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace publisher {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Written under a temporary name and renamed, so a launcher never reads half a file.
void write_text(const fs::path& file, const std::string& text) {
    fs::path tmp = file;
    // The temporary file sits beside its target, version.json.tmp for version.json, so the rename
    // stays within one folder.
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a late write error shows in the stream state before the
        // rename replaces the old file.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, file);
}

// The program's copy under launcher/ and its digest; "" and no copy when not given.
std::string place_program(const std::optional<fs::path>& program, const fs::path& dest) {
    if (!program) {
        // Removing a file that does not exist is no error, so a first release for one platform
        // passes here.
        fs::remove(dest);
        return "";
    }
    if (!fs::is_regular_file(*program)) {
        throw std::runtime_error(program->string() + " is not a file");
    }
    fs::copy_file(*program, dest, fs::copy_options::overwrite_existing);
    // Hashes the copy rather than the source, so the signed digest describes the bytes in the
    // channel folder.
    return sha256_file_hex(dest);
}

}  // namespace

void publish_launcher(const EVP_PKEY* key, const LauncherOptions& o) {
    if (!update_verify::parse_launcher_version(o.version)) {
        throw std::runtime_error("'" + o.version +
                                 "' is not a launcher version (1 to 4 numbers of at most 65535, "
                                 "with dots)");
    }
    if (!o.windows_program && !o.linux_program) {
        throw std::runtime_error("no program given (--windows and/or --linux)");
    }
    const std::string signed_at = o.signed_at.value_or(utc_now());
    if (!update_verify::is_signing_time(signed_at)) {
        throw std::runtime_error("'" + signed_at + "' is not of the form YYYY-MM-DDTHH:MM:SSZ");
    }
    const fs::path version_file = o.out_dir / "version.json";
    std::ifstream in(version_file, std::ios::binary);
    if (!in) {
        throw std::runtime_error(version_file.string() + " is missing: publish the channel first");
    }
    ordered_json version =
        ordered_json::parse(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Closed before write_text replaces the same file, because Windows can refuse to rename over
    // an open one.
    in.close();
    if (!version.is_object()) throw std::runtime_error(version_file.string() + " is not an object");

    fs::create_directories(o.out_dir / "launcher");
    ordered_json fields = ordered_json::object();
    fields["launcher_version"] = o.version;
    fields["windows_sha256"] =
        place_program(o.windows_program, o.out_dir / "launcher" / "Talvero.exe");
    fields["linux_sha256"] = place_program(o.linux_program, o.out_dir / "launcher" / "talvero");
    fields["signed_at"] = signed_at;
    // The signature covers the canonical bytes of these four fields without itself, so a verifier
    // must leave it out when rebuilding them.
    ordered_json manifest = fields;
    manifest["signature"] = sign_hex(key, update_verify::canonical_bytes(fields));
    write_text(o.out_dir / update_verify::LAUNCHER_MANIFEST_NAME, manifest.dump(2) + "\n");

    // The hint goes last, once the release it points to is in place.
    version["launcher_version"] = o.version;
    // An existing launcher_version keeps its place among the members; a new one goes at the end.
    write_text(version_file, version.dump(2) + "\n");
}

}  // namespace publisher
