// Names that come from the storage service or from an archive decide where files are
// written; these checks keep every such write inside its target directory.
#pragma once

#include <filesystem>
#include <string_view>

namespace talvero::update {

// True when rel ("/"-separated, as the channel lists it) can be placed under a base
// directory as it stands: not absolute, no drive letter, no backslash, no control
// character (NUL included), and no empty, "." or ".." component.
bool is_safe_relative_path(std::string_view rel) noexcept;

// Where an archive entry lands under root, whatever its name says: "/" and "\" both
// separate components; drive letters, leading separators and empty, "." and
// ".." components are dropped. Returns an empty path when nothing is left (the entry
// names root itself).
std::filesystem::path contained_entry_path(const std::filesystem::path& root,
                                           std::string_view entry_name);

}  // namespace talvero::update
