/*
 * Works out how to publish a channel folder to a storage bucket and prints it as a bash script; it
 * uploads nothing itself. plan_command checks the arguments, upload_plan turns the folders into an
 * ordered list of steps, and write_upload_plan prints that list without reordering it, so the
 * order is decided in upload_plan alone. Folder listings are sorted sets of names, which keeps the
 * script repeatable and lets releases be compared by name.
 */
#include "upload_plan.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

namespace publisher {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_FILES = 100000;
const char* const VERSION_FILE = "version.json";
const char* const MANIFESTS[] = {"app_manifest.json", "runtime_manifest.json"};
// A launcher release's manifest, in channels that carry one; its programs (launcher/…)
// are content like the rest.
const char* const LAUNCHER_MANIFEST = "launcher_manifest.json";

// Object names under the channel's folder, "/"-separated, in name order.
std::set<std::string> objects_of(const fs::path& dir) {
    if (!fs::is_directory(dir)) throw std::runtime_error(dir.string() + " is not a folder");
    std::set<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        // Tested before is_regular_file, which follows links and would accept a link to a file. A
        // linked folder is refused too, since the iterator reports it as an entry.
        if (it->is_symlink())
            throw std::runtime_error(it->path().string() + ": a link cannot be published");
        if (!it->is_regular_file()) continue;
        // Checked before inserting, so exactly 100000 files pass and the next one throws.
        if (names.size() >= MAX_FILES) {
            throw std::runtime_error(dir.string() + " holds more than 100000 files");
        }
        const std::string name = it->path().lexically_relative(dir).generic_string();
        // gcloud reads these characters as wildcards; a newline would end the command.
        if (name.find_first_of("*?[]\n\r\\") != std::string::npos) {
            throw std::runtime_error("'" + name + "' cannot be an object name");
        }
        names.insert(name);
    }
    return names;
}

// The launcher manifest is optional and so not asked for here; upload_plan adds it when present.
// This check is made for the folder being published, not for the previous or older one.
void require_channel(const fs::path& dir, const std::set<std::string>& names) {
    for (const char* needed : {VERSION_FILE, MANIFESTS[0], MANIFESTS[1]}) {
        if (!names.count(needed)) {
            throw std::runtime_error(dir.string() + " is not a channel folder: no " + needed);
        }
    }
}

bool is_manifest(const std::string& name) {
    return name == LAUNCHER_MANIFEST ||
           std::find(std::begin(MANIFESTS), std::end(MANIFESTS), name) != std::end(MANIFESTS);
}

// Single-quoted for bash.
std::string quoted(const std::string& text) {
    // A single quote cannot stand inside single quotes, so each one closes the string, adds an
    // escaped quote and opens the string again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::vector<UploadStep> upload_plan(const UploadPlanOptions& options) {
    // Counting its first and last character, the bucket pattern admits 3 to 222 characters. The
    // prefix pattern has no slash, so a channel folder is one level deep. regex_match needs the
    // whole text to fit, so a quote, space or line break in either name is refused.
    static const std::regex bucket_name("[a-z0-9][a-z0-9._-]{1,220}[a-z0-9]");
    static const std::regex prefix_name("[A-Za-z0-9][A-Za-z0-9._-]*");
    if (!std::regex_match(options.bucket, bucket_name)) {
        throw std::runtime_error("'" + options.bucket + "' is not a bucket name");
    }
    if (!std::regex_match(options.prefix, prefix_name)) {
        throw std::runtime_error("'" + options.prefix + "' is not a channel folder name");
    }
    const auto current = objects_of(options.channel_dir);
    require_channel(options.channel_dir, current);

    std::vector<UploadStep> steps;
    for (const auto& name : current) {
        // Content is whatever remains once version.json and the manifests are set aside, so a new
        // kind of file joins the first group by itself. A new manifest has to be made known to
        // is_manifest and get a step of its own.
        if (name != VERSION_FILE && !is_manifest(name)) {
            steps.push_back({UploadStep::Kind::content, name, options.channel_dir / name});
        }
    }
    for (const char* name : MANIFESTS) {
        steps.push_back({UploadStep::Kind::manifest, name, options.channel_dir / name});
    }
    if (current.count(LAUNCHER_MANIFEST)) {
        steps.push_back({UploadStep::Kind::manifest, LAUNCHER_MANIFEST,
                         options.channel_dir / LAUNCHER_MANIFEST});
    }
    steps.push_back({UploadStep::Kind::version, VERSION_FILE, options.channel_dir / VERSION_FILE});

    if (options.older_dir) {
        if (!options.previous_dir)
            throw std::runtime_error("an older release needs the previous one too");
        const auto previous = objects_of(*options.previous_dir);
        const auto older = objects_of(*options.older_dir);
        // With older {a, b, c}, previous {b} and current {c}, only a is removed. b may still be
        // wanted by a launcher that read the previous version.json, and c is part of the release
        // just published.
        for (const auto& name : older) {
            if (!previous.count(name) && !current.count(name)) {
                steps.push_back({UploadStep::Kind::remove, name, {}});
            }
        }
    }
    return steps;
}

void write_upload_plan(std::ostream& out, const UploadPlanOptions& options,
                       const std::vector<UploadStep>& steps) {
    const std::string base = "gs://" + options.bucket + "/" + options.prefix + "/";
    out << "#!/usr/bin/env bash\n"
        << "# Upload plan of " << options.channel_dir.generic_string() << " to " << base << "\n"
        << "# Run in this order; a failed command stops the plan before version.json.\n"
        << "set -euo pipefail\n";
    // An empty optional differs from every kind, so the first step prints its heading too.
    // Headings appear on a change of kind, which relies on the steps arriving grouped.
    std::optional<UploadStep::Kind> section;
    for (const auto& step : steps) {
        if (step.kind != section) {
            section = step.kind;
            switch (step.kind) {
                case UploadStep::Kind::content:
                    out << "\n# 1. Content: the application files and the runtime archive.\n";
                    break;
                case UploadStep::Kind::manifest:
                    out << "\n# 2. The signed manifests (not cached).\n";
                    break;
                case UploadStep::Kind::version:
                    out << "\n# 3. version.json, last: the release becomes current (not cached).\n";
                    break;
                case UploadStep::Kind::remove:
                    out << "\n# 4. Stale since the previous release, which is no longer current.\n";
                    break;
            }
        }
        const std::string object = quoted(base + step.object);
        switch (step.kind) {
            case UploadStep::Kind::content:
                out << "gcloud storage cp " << quoted(step.local_file.string()) << " " << object
                    << "\n";
                break;
            case UploadStep::Kind::manifest:
            case UploadStep::Kind::version:
                out << "gcloud storage cp --cache-control=no-cache "
                    << quoted(step.local_file.string()) << " " << object << "\n";
                break;
            case UploadStep::Kind::remove:
                out << "gcloud storage rm " << object << "\n";
                break;
        }
    }
    if (!options.older_dir) {
        out << "\n# Stale objects: none removed. Give the next plan this folder as --previous\n"
            << "# and the current release's as --older: it removes what they left behind.\n";
    }
}

int plan_command(const std::vector<std::string>& args) {
    static const char* const usage =
        R"(usage: publisher plan --channel CHANNEL_DIR --bucket BUCKET --prefix FOLDER
                      [--previous CHANNEL_DIR --older CHANNEL_DIR]
  Prints the gcloud storage commands that publish CHANNEL_DIR to gs://BUCKET/FOLDER/:
  content first, then the manifests, version.json last (those with Cache-Control:
  no-cache). Given the folders of the current release (--previous) and of the one
  before it (--older), it then removes what the older one had and neither later one has.
)";
    static const std::set<std::string> names = {"channel", "bucket", "prefix", "previous", "older"};
    std::map<std::string, std::string> values;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        // Each round takes a name and its value. A word without dashes turns into an empty name,
        // which is not in names and so is refused. The length test has to come before args[i + 1]
        // is touched, and emplace returning false catches a repeat.
        const std::string name = args[i].rfind("--", 0) == 0 ? args[i].substr(2) : "";
        if (!names.count(name) || i + 1 >= args.size() ||
            !values.emplace(name, args[i + 1]).second) {
            std::cerr << "publisher: plan: unexpected '" << args[i] << "'\n\n" << usage;
            return 2;
        }
    }
    for (const char* required : {"channel", "bucket", "prefix"}) {
        if (!values.count(required)) {
            std::cerr << "publisher: plan: missing --" << required << "\n\n" << usage;
            return 2;
        }
    }
    // A map's count is 0 or 1, so unequal counts mean that exactly one of the two was given.
    if (values.count("older") != values.count("previous")) {
        std::cerr << "publisher: plan: --previous and --older go together\n\n" << usage;
        return 2;
    }
    auto optional_dir = [&](const char* name) -> std::optional<fs::path> {
        const auto it = values.find(name);
        return it == values.end() ? std::nullopt : std::optional<fs::path>(it->second);
    };
    // Filled by position, in the order of the fields of UploadPlanOptions: previous and older have
    // the same type, so swapping them would still compile and would remove the wrong objects. The
    // three lookups find existing entries, since those names were checked above.
    const UploadPlanOptions options{values["channel"], values["bucket"], values["prefix"],
                                    optional_dir("previous"), optional_dir("older")};
    // The steps are complete before the first byte is printed, so a folder that fails a check
    // leaves no partial script on stdout.
    const auto steps = upload_plan(options);
    write_upload_plan(std::cout, options, steps);
    return 0;
}

}  // namespace publisher
