// A file written from start to end, for downloads and records that are renamed
// into place. The handle is closed by the destructor; close() reports the errors
// a destructor cannot.
#pragma once

#include <filesystem>
#include <memory>
#include <span>

namespace talvero::platform {

class OutputFile {
public:
    // Creates the file, or empties it when it exists. Throws std::system_error.
    explicit OutputFile(const std::filesystem::path& file);
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Writes every byte or throws std::system_error (disk full, access denied).
    void write(std::span<const char> bytes);
    // Forces what was written to the disk before returning. Throws std::system_error.
    void sync();
    // Closes the handle; a failure to close throws std::system_error. Idempotent.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Forces a folder's entries (a rename into it) to the disk. Throws std::system_error
// where the OS can do it and it fails; a no-op where the OS has no such call.
void sync_directory(const std::filesystem::path& dir);

}  // namespace talvero::platform
