// Read access to a ZIP archive through libzip, one RAII owner per handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace talvero {
class SharedSpaceBudget;
}

namespace talvero::update {

class ZipArchive {
public:
    struct Entry {
        std::string name;  // as stored, UTF-8
        bool is_directory = false;
        bool is_symlink = false;     // Unix mode S_IFLNK
        bool owner_execute = false;  // Unix mode bit 0100
        std::uint64_t size = 0;      // the declared size after decompression
    };

    // Throws std::runtime_error when the file is not a readable ZIP archive. Each
    // handle reads the file on its own: several threads may each use their own.
    explicit ZipArchive(const std::filesystem::path& file);

    std::uint64_t entry_count() const;
    Entry entry(std::uint64_t index) const;

    // Writes the entry's content to dest (created or emptied). Throws
    // std::runtime_error for a damaged entry (a CRC mismatch, more bytes than its
    // declared size) and std::system_error, with the system's reason, for a write
    // failure or when the free-space reserve would be undercut; dest may then hold a
    // part of the content.
    // With `budget`, the free-space reserve's budget is shared with the other writers
    // to dest's volume.
    void extract_to(std::uint64_t index, const std::filesystem::path& dest,
                    SharedSpaceBudget* budget = nullptr) const;

    // Reads the entry's content through without keeping it, for the same damage
    // checks as extract_to (its CRC, its declared size).
    void check_entry(std::uint64_t index) const;

private:
    void read_entry(std::uint64_t index, const std::filesystem::path* dest,
                    SharedSpaceBudget* budget) const;

    struct Closer {
        void operator()(zip* z) const noexcept;
    };
    std::filesystem::path file_;
    std::unique_ptr<zip, Closer> zip_;
    // The read block, kept for the handle's life rather than zeroed per entry. A
    // handle is one thread's (see above), and so is its block.
    mutable std::vector<char> block_;
};

}  // namespace talvero::update
