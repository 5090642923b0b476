// A channel folder made by the real publisher tool (run as a child process) with a
// key pair of its own, plus re-signing through the tool's sign command, for tests
// that alter a published manifest. Header-only: the manifest unit and integration
// tests both use it. PUBLISHER_EXE names the tool.
#pragma once

#include "publisher_run.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace manifests_test {

namespace fs = std::filesystem;

using talvero::test::read_file;
using talvero::test::shell_quoted;
using talvero::test::trimmed;
using talvero::test::write_file;

// Runs the publisher; its standard output. Throws when it exits non-zero.
inline std::string run_publisher(const std::vector<std::string>& args) {
    return talvero::test::run_publisher(PUBLISHER_EXE, args);
}

class TempFolder {
public:
    TempFolder() : path_(talvero::test::make_temp_folder("talvero-manifests-")) {}
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One key pair and a small application and runtime folder to publish from.
class Publisher {
public:
    Publisher() {
        run_publisher({"keygen", "--out", (dir_.path() / "keys").string()});
        public_key_hex_ = trimmed(read_file(dir_.path() / "keys" / "public_key.hex"));
        write_file(dir_.path() / "src_app" / "main_user.py", "print('talvero')\n");
        write_file(dir_.path() / "src_app" / "imagini" / fs::path(u8"ședință ✓.png"),
                   "\x89PNG\r\n");
        write_file(dir_.path() / "src_app" / "a" / "b.png", "b");
        write_file(dir_.path() / "src_runtime" / "python.exe", "#!/bin/sh\nexec python3 \"$@\"\n");
        fs::permissions(dir_.path() / "src_runtime" / "python.exe", fs::perms::owner_all);
        write_file(dir_.path() / "src_runtime" / "Lib" / "os.py", "# os\n");
    }

    const std::string& public_key_hex() const { return public_key_hex_; }
    fs::path private_key() const { return dir_.path() / "keys" / "private_key.pem"; }
    fs::path source_app() const { return dir_.path() / "src_app"; }
    fs::path source_runtime() const { return dir_.path() / "src_runtime"; }

    // Publishes into out with the extra options given.
    void publish(const fs::path& out, std::initializer_list<std::string> extra = {}) const {
        std::vector<std::string> args{"publish",
                                      "--key",
                                      private_key().string(),
                                      "--app",
                                      source_app().string(),
                                      "--runtime",
                                      source_runtime().string(),
                                      "--out",
                                      out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        run_publisher(args);
    }

    // The tool's signature (hex) over exactly these bytes.
    std::string sign(std::string_view bytes) const {
        const fs::path file = dir_.path() / "to_sign.bin";
        write_file(file, bytes);
        return trimmed(
            run_publisher({"sign", "--key", private_key().string(), "--in", file.string()}));
    }

private:
    TempFolder dir_;
    std::string public_key_hex_;
};

}  // namespace manifests_test
