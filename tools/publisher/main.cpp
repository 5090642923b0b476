// publisher: the publisher's side of the signed manifests (not part of the launcher).
#include "channel.h"
#include "launcher_release.h"
#include "signing.h"
#include "upload_plan.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE = R"(usage:
  publisher keygen --out DIR
      Makes an Ed25519 key pair: DIR/private_key.pem (mode 0600, never printed) and
      DIR/public_key.hex (64 hex digits, also printed). An existing key is kept.
  publisher sign --key PRIVATE.pem --in FILE
      Prints the Ed25519 signature of the bytes of FILE as hex.
  publisher publish --key PRIVATE.pem --app APP_DIR --runtime RUNTIME_DIR --out CHANNEL_DIR
                    [--signed-at T] [--app-version V] [--runtime-version V]
                    [--no-meta-signature] [--empty-runtime-sha256]
                    [--version-app-version V] [--runtime-prefix P]
                    [--channel C] [--no-delivery-signature]
      Writes CHANNEL_DIR/runtime/runtime.zip, version.json, app_manifest.json,
      runtime_manifest.json and app/ (a copy of APP_DIR).
        --signed-at T             delivery time (default: now); launchers refuse any form
                                  but YYYY-MM-DDTHH:MM:SSZ
        --app-version V           signed application version (default: digest of the file map)
        --runtime-version V       signed runtime version (default: 32 hex of the zip's SHA-256)
        --no-meta-signature       leave out meta_signature (an old-style delivery)
        --empty-runtime-sha256    sign "" as runtime_sha256
        --version-app-version V   version.json's app_version differs from the signed one
        --runtime-prefix P        version.json's runtime_prefix
  publisher launcher --key PRIVATE.pem --version V --out CHANNEL_DIR
                     [--windows Talvero.exe] [--linux talvero] [--signed-at T]
      A launcher release in a published channel: CHANNEL_DIR/launcher/Talvero.exe
      and/or launcher/talvero, the signed launcher_manifest.json (the version and
      each program's SHA-256), then launcher_version in version.json.
        --version V               1 to 4 decimal numbers with dots, above the launchers'
                                  own version for them to take it
  publisher --help
)";

// A mistake on the command line, as opposed to a failure while working: main answers it with the
// usage text and exit code 2, and other exceptions with their message alone and 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --name value options and --flag switches, each allowed once.
struct Args {
    // parse refuses a repeated name, so no value here has replaced an earlier one.
    std::map<std::string, std::string> values;
    std::set<std::string> flags;

    // An option given with an empty value counts as present and is returned as it is; only a name
    // that was not given throws.
    std::string required(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) throw UsageError("missing --" + name);
        return it->second;
    }
    std::optional<std::string> optional(const std::string& name) const {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// The two name sets hold the command's own options without the dashes, so an option of another
// command ends as unknown. For example --out d --no-meta-signature, with out as a value name and
// no-meta-signature as a flag name, gives values {out: d} and flags {no-meta-signature}.
Args parse(const std::vector<std::string>& argv, const std::set<std::string>& value_names,
           const std::set<std::string>& flag_names) {
    Args args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // rfind from position 0 can match only at the front, which makes it a prefix test. A bare
        // word that is not the value of an option is refused here.
        if (a.rfind("--", 0) != 0) throw UsageError("unexpected argument '" + a + "'");
        const std::string name = a.substr(2);
        if (flag_names.count(name)) {
            if (!args.flags.insert(name).second) throw UsageError("--" + name + " given twice");
        } else if (value_names.count(name)) {
            if (i + 1 >= argv.size()) throw UsageError("--" + name + " needs a value");
            // The index moves past the value, so the loop does not read it as an option; a value
            // that itself starts with two dashes is taken as it stands. emplace keeps the first
            // value and reports a repeat.
            if (!args.values.emplace(name, argv[++i]).second) {
                throw UsageError("--" + name + " given twice");
            }
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    return args;
}

// The private key is written before the public one: write_private_key throws when its file exists,
// so a second run over the same folder stops before it can put a public_key.hex beside a private
// key it does not belong to.
int keygen(const Args& args) {
    const fs::path dir = args.required("out");
    fs::create_directories(dir);
    const auto key = publisher::generate_key();
    publisher::write_private_key(key.get(), dir / "private_key.pem");
    const std::string pub = publisher::public_key_hex(key.get());
    std::ofstream out(dir / "public_key.hex", std::ios::binary | std::ios::trunc);
    out << pub << "\n";
    // Closed by hand so that a failed flush shows in the stream state; the destructor would drop
    // that error.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + (dir / "public_key.hex").string());
    std::cout << pub << "\n";
    return 0;
}

// The signature covers the exact bytes, which is why the file is opened in binary mode and read
// whole: a trailing newline changes the result.
int sign(const Args& args) {
    const auto key = publisher::read_private_key(args.required("key"));
    const fs::path file = args.required("in");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::cout << publisher::sign_hex(key.get(), bytes) << "\n";
    return 0;
}

// The key is read first, so a missing or wrong key file stops the command before publish_launcher
// runs. The two program paths are assigned just when their option was given and otherwise keep the
// value LauncherOptions starts with.
int launcher(const Args& args) {
    const auto key = publisher::read_private_key(args.required("key"));
    publisher::LauncherOptions o;
    o.out_dir = args.required("out");
    o.version = args.required("version");
    if (const auto w = args.optional("windows")) o.windows_program = *w;
    if (const auto l = args.optional("linux")) o.linux_program = *l;
    o.signed_at = args.optional("signed-at");
    publisher::publish_launcher(key.get(), o);
    return 0;
}

int publish(const Args& args) {
    const auto key = publisher::read_private_key(args.required("key"));
    publisher::PublishOptions o;
    o.app_dir = args.required("app");
    o.runtime_dir = args.required("runtime");
    o.out_dir = args.required("out");
    o.signed_at = args.optional("signed-at");
    o.app_version = args.optional("app-version");
    o.runtime_version = args.optional("runtime-version");
    o.version_app_version = args.optional("version-app-version");
    o.runtime_prefix = args.optional("runtime-prefix");
    o.channel = args.optional("channel");
    // The switches say what to leave out while the fields say what to include, hence the negation:
    // without --no-delivery-signature the count is 0 and delivery_signature is true.
    o.delivery_signature = !args.flags.count("no-delivery-signature");
    o.meta_signature = !args.flags.count("no-meta-signature");
    o.runtime_sha256 = !args.flags.count("empty-runtime-sha256");
    publisher::publish(key.get(), o);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    if (all.empty() || all[0] == "--help" || all[0] == "-h" || all[0] == "help") {
        std::cout << USAGE;
        // Asking for help succeeds with 0, while running without a command prints the same text
        // but reports misuse with 2.
        return all.empty() ? 2 : 0;
    }
    const std::string command = all[0];
    const std::vector<std::string> rest(all.begin() + 1, all.end());
    try {
        if (command == "keygen") return keygen(parse(rest, {"out"}, {}));
        if (command == "sign") return sign(parse(rest, {"key", "in"}, {}));
        if (command == "publish") {
            return publish(
                parse(rest,
                      {"key", "app", "runtime", "out", "signed-at", "app-version",
                       "runtime-version", "version-app-version", "runtime-prefix", "channel"},
                      {"no-meta-signature", "empty-runtime-sha256", "no-delivery-signature"}));
        }
        if (command == "launcher") {
            return launcher(
                parse(rest, {"key", "out", "version", "windows", "linux", "signed-at"}, {}));
        }
        // plan gets its arguments unparsed: plan_command reads its own options and answers a
        // misuse with its own usage text and 2. A failure it throws still lands in the handlers
        // below.
        if (command == "plan") return publisher::plan_command(rest);
        throw UsageError("unknown command '" + command + "'");
    } catch (const UsageError& e) {
        // UsageError derives from std::runtime_error, so its handler has to stand before the one
        // for std::exception, which would otherwise catch it and leave out the usage.
        std::cerr << "publisher: " << e.what() << "\n\n" << USAGE;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "publisher: " << e.what() << "\n";
        return 1;
    }
}
