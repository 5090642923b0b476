// Files that hold a secret in clear and must be readable by their owner only.
#pragma once

#include <filesystem>
#include <string_view>

namespace talvero::platform {

enum class Existing { replace, keep };

// Writes `bytes` as the file's whole content in one go (open, empty, write; no
// temporary file). The file is created readable and writable by the current user
// only, and an existing file that is replaced is narrowed to that as well. With
// Existing::keep a file that is already there is left untouched and the answer is
// false; otherwise true. Throws std::system_error when the file cannot be written.
bool write_private_file(const std::filesystem::path& file, std::string_view bytes,
                        Existing existing = Existing::replace);

}  // namespace talvero::platform
