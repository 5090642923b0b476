// Publishing one channel folder, laid out as the storage service serves it:
// runtime/runtime.zip, version.json, app_manifest.json, runtime_manifest.json, app/…
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <string>

namespace publisher {

struct PublishOptions {
    std::filesystem::path app_dir;
    std::filesystem::path runtime_dir;
    std::filesystem::path out_dir;
    std::optional<std::string> signed_at;            // default: now, UTC, YYYY-MM-DDTHH:MM:SSZ
    std::optional<std::string> app_version;          // default: 16 hex of the file map's digest
    std::optional<std::string> runtime_version;      // default: 32 hex of the archive's digest
    std::optional<std::string> version_app_version;  // version.json differs from the signed one
    std::optional<std::string> runtime_prefix;       // version.json's runtime_prefix
    std::optional<std::string> channel;              // default: out_dir's last name
    bool meta_signature = true;
    bool delivery_signature = true;  // false: a channel as published before the binding
    bool runtime_sha256 = true;      // false: the runtime manifest signs "" in its place
};

// Writes the channel folder; its app/ is replaced whole. Throws std::runtime_error.
void publish(const EVP_PKEY* key, const PublishOptions& options);

}  // namespace publisher
