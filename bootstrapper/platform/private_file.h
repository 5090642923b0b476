// Files that hold a secret in clear and must be readable by their owner only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// A file that is only ever appended to, held open between writes. It is created
// readable and writable by the current user only, and an existing one is narrowed
// to that as well. Others may read, rename or delete it while it is open. Every
// failure throws std::system_error.
class PrivateAppendFile {
public:
    explicit PrivateAppendFile(const std::filesystem::path& file);
    PrivateAppendFile(const PrivateAppendFile&) = delete;
    PrivateAppendFile& operator=(const PrivateAppendFile&) = delete;
    ~PrivateAppendFile();

    // Writes every byte at the current end of the file, in one call to the system
    // for a piece this small, so lines of writers sharing the file do not mix.
    void append(std::string_view bytes);
    // The file's size now, in bytes.
    std::uint64_t size() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvero::platform
