// Channels published by the real publisher tool (run as a child process) under a key
// pair made for the test, and what a test alters in one afterwards: bytes and JSON
// values signed with that key, an application manifest of the test's own file map.
//
//   talvero::test::ChannelPublisher pub;                       // a fresh key pair
//   pub.publish_from(app, runtime, svc.root() / "talvero-user", {"--signed-at", at});
//   svc.put("talvero-user/app_manifest.json", pub.app_manifest(files, "1.0", at).dump());
//
// With Sources::sample it also holds a small application and runtime of its own
// (a name with diacritics, a folder, an executable), which publish(out) publishes.
#pragma once

#include "child_process.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::test {

// The publisher tool of this build (on Windows, the Linux build's).
std::filesystem::path publisher_program();

// Runs the publisher with args to its end or its time limit, without a shell.
ChildRun run_publisher_capturing(const std::vector<std::string>& args);

// Runs the publisher with args; its standard output. Throws std::runtime_error,
// with what the tool wrote to its standard error, when it exits other than with 0.
std::string run_publisher(const std::vector<std::string>& args);

// s without the line ends and spaces at its end (a printed key or signature).
std::string trimmed(std::string s);

class ChannelPublisher {
public:
    enum class Sources { none, sample };

    explicit ChannelPublisher(Sources sources = Sources::none);

    const std::string& public_key_hex() const { return public_key_hex_; }
    std::filesystem::path private_key() const;

    // The folders publish(out) publishes; with Sources::none, empty until a test fills them.
    std::filesystem::path source_app() const;
    std::filesystem::path source_runtime() const;

    // Publishes the own source folders into out (a channel folder) with the extra options.
    void publish(const std::filesystem::path& out,
                 const std::vector<std::string>& extra = {}) const;
    // Publishes app and runtime into out with the extra options.
    void publish_from(const std::filesystem::path& app, const std::filesystem::path& runtime,
                      const std::filesystem::path& out,
                      const std::vector<std::string>& extra = {}) const;

    // The tool's signature (hex) over exactly these bytes.
    std::string sign(std::string_view bytes) const;
    // The signature over value's canonical bytes, as a manifest carries it.
    std::string sign_canonical(const nlohmann::ordered_json& value) const;

    // An application manifest with a file map of the test's own choosing, signed as
    // the tool signs one (the files, and app_version with signed_at), for maps the
    // tool would not produce (short or capital digests, hostile names, unlisted entries).
    nlohmann::ordered_json app_manifest(const nlohmann::ordered_json& files,
                                        const std::string& app_version,
                                        const std::string& signed_at) const;

private:
    TempDir dir_;
    std::string public_key_hex_;
};

}  // namespace talvero::test
