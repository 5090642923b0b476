#include "update/safe_paths.h"

#include "platform/path_text.h"

#include <string>
#include <vector>

namespace talvero::update {
namespace {

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool starts_with_drive(std::string_view s) {
    return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':';
}

bool is_control(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool is_safe_relative_path(std::string_view rel) noexcept {
    if (rel.empty() || rel.find('\\') != std::string_view::npos) {
        return false;
    }
    // A NUL cuts the name short in every OS call (the file and its temporary name
    // would be one); other control characters have no place in a file name.
    for (const char c : rel) {
        if (is_control(c)) {
            return false;
        }
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = rel.find('/', start);
        const std::string_view part = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty part also catches a leading "/" (absolute) and a trailing one; a
        // drive letter in any part would re-root the path on Windows.
        if (part.empty() || part == "." || part == ".." || starts_with_drive(part)) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        start = slash + 1;
    }
}

std::filesystem::path contained_entry_path(const std::filesystem::path& root,
                                           std::string_view entry_name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= entry_name.size()) {
        std::size_t sep = entry_name.find_first_of("/\\", start);
        if (sep == std::string_view::npos) {
            sep = entry_name.size();
        }
        std::string_view part = entry_name.substr(start, sep - start);
        // A drive letter re-roots a path on Windows wherever it stands, not only first.
        while (starts_with_drive(part)) {
            part.remove_prefix(2);
        }
        if (!part.empty() && part != "." && part != "..") {
            parts.push_back(part);
        }
        start = sep + 1;
    }
    if (parts.empty()) {
        return {};
    }
    std::filesystem::path out = root;
    for (const std::string_view part : parts) {
        // Each part is free of separators, so appending it never leaves root.
        out /= platform::path_from_text(part);
    }
    return out;
}

}  // namespace talvero::update
