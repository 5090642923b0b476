/*
 * Drives the publisher tool as a child process and hands its results to tests as channels,
 * signatures and manifests. Constructing a ChannelPublisher makes a key pair in its temporary
 * folder, and publishing and signing then pass that private key to the tool. Signatures are made
 * by the tool too: the bytes go through a scratch file and the printed result is trimmed. When the
 * tool exits other than with 0, run_publisher throws, so these steps stop at the first failure.
 */
#include "published_channel.h"

#include "update_verify/update_verify.h"

#include <chrono>
#include <stdexcept>

namespace talvero::test {

namespace fs = std::filesystem;

fs::path publisher_program() {
    const fs::path program = TALVERO_PUBLISHER_BIN;
    if (program.empty()) throw std::runtime_error("this build has no publisher tool");
    return program;
}

// Returns the run whatever its exit code, so a test that expects the tool to refuse something can
// inspect the code and the error text itself.
ChildRun run_publisher_capturing(const std::vector<std::string>& args) {
    ChildOptions options;
    options.args = args;
    options.environment = environment_without({});
    // Publishing a channel of a few thousand files takes seconds; the limit only
    // keeps a stuck tool from holding the suite.
    options.limit = std::chrono::seconds(120);
    return run_child(publisher_program(), options);
}

std::string run_publisher(const std::vector<std::string>& args) {
    const ChildRun run = run_publisher_capturing(args);
    if (run.exit_code != 0) {
        std::string command = "publisher";
        for (const std::string& a : args) command += " " + a;
        throw std::runtime_error(
            command + (run.killed_at_limit ? ": stopped at its time limit: " : ": failed: ") +
            run.err);
    }
    return run.out;
}

// Drops one character per turn: "ab12 \r\n" loses the line feed, the carriage return and the
// blank, leaving "ab12". The empty check comes first because back() on an empty string is
// undefined, as when the input is nothing but line ends.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

ChannelPublisher::ChannelPublisher(Sources sources) {
    run_publisher({"keygen", "--out", (dir_ / "keys").string()});
    public_key_hex_ = trimmed(read_file(dir_ / "keys" / "public_key.hex"));
    if (sources == Sources::sample) {
        write_file(source_app() / "main_user.py", "print('talvero')\n");
        write_file(source_app() / "imagini" / fs::path(u8"ședință ✓.png"), "\x89PNG\r\n");
        write_file(source_app() / "a" / "b.png", "b");
        write_file(source_runtime() / "python.exe", "#!/bin/sh\nexec python3 \"$@\"\n");
        // The script is started by its path, which on POSIX needs the execute bit that owner_all
        // includes.
        fs::permissions(source_runtime() / "python.exe", fs::perms::owner_all);
        write_file(source_runtime() / "Lib" / "os.py", "# os\n");
    }
}

fs::path ChannelPublisher::private_key() const {
    return dir_ / "keys" / "private_key.pem";
}
fs::path ChannelPublisher::source_app() const {
    return dir_ / "src_app";
}
fs::path ChannelPublisher::source_runtime() const {
    return dir_ / "src_runtime";
}

void ChannelPublisher::publish(const fs::path& out, const std::vector<std::string>& extra) const {
    publish_from(source_app(), source_runtime(), out, extra);
}

void ChannelPublisher::publish_from(const fs::path& app, const fs::path& runtime,
                                    const fs::path& out,
                                    const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"publish",        "--key",      private_key().string(),
                                     "--app",          app.string(), "--runtime",
                                     runtime.string(), "--out",      out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    run_publisher(args);
}

std::string ChannelPublisher::sign(std::string_view bytes) const {
    // One scratch file name serves each call, so calls on the same object must not overlap,
    // although the method is const.
    const fs::path file = dir_ / "to_sign.bin";
    write_file(file, bytes);
    return trimmed(run_publisher({"sign", "--key", private_key().string(), "--in", file.string()}));
}

std::string ChannelPublisher::sign_canonical(const nlohmann::ordered_json& value) const {
    return sign(update_verify::canonical_bytes(value));
}

// The two signatures are independent: one covers only the file map, the other only the version and
// time. Changing app_version in the result therefore breaks meta_signature and leaves signature
// valid, which lets a test spoil either one alone.
nlohmann::ordered_json ChannelPublisher::app_manifest(const nlohmann::ordered_json& files,
                                                      const std::string& app_version,
                                                      const std::string& signed_at) const {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array, so this is an object with two keys.
    const nlohmann::ordered_json identity = {{"app_version", app_version},
                                             {"signed_at", signed_at}};
    return {{"files", files},
            {"signature", sign_canonical(files)},
            {"app_version", app_version},
            {"signed_at", signed_at},
            {"meta_signature", sign_canonical(identity)}};
}

}  // namespace talvero::test
