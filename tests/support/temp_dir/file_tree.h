// The files under a folder with their contents, for comparing what a test left on
// disk with what it expects in one EXPECT_EQ.
#pragma once

#include "file_io.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace talvero::test {

using FileSet = std::map<std::string, std::string>;  // "/"-relative name -> content

struct TreeOptions {
    // Every entry, not only the regular files: a folder as "<folder>", anything
    // else read as a file.
    bool folders = false;
    // " +x" after the content of a file its owner may execute.
    bool executable_mark = false;
    // A link to a file counts as that file; false leaves links out.
    bool links = true;
    // Names (as in the set) that are not listed.
    std::function<bool(const std::string& rel)> leave_out = nullptr;
};

// The files under root by "/"-relative name; empty when root does not exist.
inline FileSet tree(const std::filesystem::path& root, const TreeOptions& options = {}) {
    namespace fs = std::filesystem;
    FileSet out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (options.leave_out && options.leave_out(rel)) continue;
        if (!options.links && e.is_symlink()) continue;
        if (e.is_directory()) {
            if (options.folders) out[rel] = "<folder>";
            continue;
        }
        if (!options.folders && !e.is_regular_file()) continue;
        std::string content = read_file(e.path());
        if (options.executable_mark &&
            (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none) {
            content += " +x";
        }
        out[rel] = std::move(content);
    }
    return out;
}

}  // namespace talvero::test
