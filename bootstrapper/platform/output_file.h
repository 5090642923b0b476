// A file written from start to end, for downloads and records that are renamed
// into place. The handle is closed by the destructor; close() reports the errors
// a destructor cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace talvero::platform {

class OutputFile {
public:
    // Creates the file, or empties it when it exists. Throws std::system_error.
    explicit OutputFile(const std::filesystem::path& file);
    // Opens the file (created when missing) keeping its first `keep_first` bytes and
    // cutting off the rest; writes go on from there. A file shorter than that is
    // extended with zeros. Throws std::system_error.
    OutputFile(const std::filesystem::path& file, std::uint64_t keep_first);
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Writes every byte or throws std::system_error (disk full, access denied).
    void write(std::span<const char> bytes);
    // Forces what was written to the disk before returning. Throws std::system_error.
    void sync();
    // Starts writing what was written to the disk without waiting for it (Linux:
    // sync_file_range), so that a later file-system flush finds less to wait for.
    // Best effort: never throws; a no-op where the OS has no such call.
    void start_writeback() noexcept;
    // Closes the handle; a failure to close throws std::system_error. Idempotent.
    void close();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// How written files reach the disk before a record may say they are there. On
// POSIX one call flushes the whole file system after the writes (syncfs): far
// cheaper than a flush per file when a delivery writes thousands. On Windows a
// volume cannot be flushed without administrator rights, so each file is flushed
// as it is closed (OutputFile::sync) and the file-system flush does nothing.
bool flush_each_file() noexcept;
// Forces everything written to the file system holding `path` to the disk (POSIX);
// a no-op on Windows (see flush_each_file). Throws std::system_error.
void sync_file_system(const std::filesystem::path& path);

// Forces a folder's entries (a rename into it) to the disk. Throws std::system_error
// where the OS can do it and it fails; a no-op where the OS has no such call.
void sync_directory(const std::filesystem::path& dir);

}  // namespace talvero::platform
