// Read access to a ZIP archive through libzip, one RAII owner per handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

struct zip;
struct zip_file;

namespace talvero::update {

class ZipArchive {
public:
    struct Entry {
        std::string name;  // as stored, UTF-8
        bool is_directory = false;
        bool is_symlink = false;     // Unix mode S_IFLNK
        bool owner_execute = false;  // Unix mode bit 0100
    };

    // Throws std::runtime_error when the file is not a readable ZIP archive.
    explicit ZipArchive(const std::filesystem::path& file);

    std::uint64_t entry_count() const;
    Entry entry(std::uint64_t index) const;

    // Writes the entry's content to dest (created or emptied). Throws
    // std::runtime_error for a damaged entry (a CRC mismatch, more bytes than its
    // declared size) and std::system_error, with the system's reason, for a write
    // failure or when the free-space reserve would be undercut; dest may then hold a
    // part of the content.
    void extract_to(std::uint64_t index, const std::filesystem::path& dest) const;

private:
    struct Closer {
        void operator()(zip* z) const noexcept;
    };
    std::filesystem::path file_;
    std::unique_ptr<zip, Closer> zip_;
};

}  // namespace talvero::update
