/*
 * Opens a ZIP archive read-only through libzip, describes its entries and streams their content
 * into files. Extraction and checking share one read loop, read_entry, where a null destination
 * means the bytes are read and dropped, so both find the same damage. Entries are addressed by
 * index, from 0 to entry_count() - 1. The libzip handle, its last error text and the read block
 * belong to the object and change even in const methods.
 */
#include "update/zip_archive.h"

#include "common/disk_space.h"
#include "platform/output_file.h"
#include "platform/path_text.h"

#include <zip.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace talvero::update {
namespace {

constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;
constexpr std::uint32_t UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t UNIX_OWNER_EXECUTE = 0100;
constexpr std::size_t READ_BLOCK = 256 * 1024;

struct FileCloser {
    void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, FileCloser>;

}  // namespace

void ZipArchive::Closer::operator()(zip* z) const noexcept {
    zip_discard(z);  // opened read-only: nothing to write back
}

ZipArchive::ZipArchive(const std::filesystem::path& file) : file_(file) {
    int error = 0;
    zip_t* z = zip_open(platform::path_text(file).c_str(), ZIP_RDONLY, &error);
    if (z == nullptr) {
        zip_error_t ze;
        // The text belongs to ze, so it is copied into a string before zip_error_fini frees it.
        zip_error_init_with_code(&ze, error);
        const std::string reason = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw std::runtime_error("Cannot open the archive " + platform::path_text(file) + ": " +
                                 reason);
    }
    zip_.reset(z);
}

std::uint64_t ZipArchive::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

ZipArchive::Entry ZipArchive::entry(std::uint64_t index) const {
    // ENC_GUESS has libzip convert a name not stored as UTF-8, so callers get UTF-8 either way.
    const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
        throw std::runtime_error("Damaged entry " + std::to_string(index) + " in " +
                                 platform::path_text(file_) + ": " + zip_strerror(zip_.get()));
    }
    Entry e;
    e.name = name;
    // The emptiness test comes first because back() on an empty string is undefined.
    e.is_directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The upper 16 bits are a Unix mode only when the entry was made on Unix; otherwise the flags
    // stay false and the trailing slash alone marks a directory. Mode 0120777 masked with 0170000
    // gives 0120000, a symlink; 0100755 has bit 0100 set, so owner_execute is true.
    if (zip_file_get_external_attributes(zip_.get(), index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        const std::uint32_t mode = attributes >> 16;
        e.is_symlink = (mode & UNIX_TYPE_MASK) == UNIX_SYMLINK;
        e.is_directory = e.is_directory || (mode & UNIX_TYPE_MASK) == UNIX_DIRECTORY;
        e.owner_execute = (mode & UNIX_OWNER_EXECUTE) != 0;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without a recorded size is listed with size 0 here, while read_entry refuses it.
    if (zip_stat_index(zip_.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0) {
        e.size = st.size;
    }
    return e;
}

void ZipArchive::extract_to(std::uint64_t index, const std::filesystem::path& dest,
                            SharedSpaceBudget* budget) const {
    read_entry(index, &dest, budget);
}

void ZipArchive::check_entry(std::uint64_t index) const {
    read_entry(index, nullptr, nullptr);
}

void ZipArchive::read_entry(std::uint64_t index, const std::filesystem::path* dest,
                            SharedSpaceBudget* budget) const {
    const char* stored = zip_get_name(zip_.get(), index, ZIP_FL_ENC_GUESS);
    const std::string label = "entry " + (stored ? std::string(stored) : std::to_string(index)) +
                              " of " + platform::path_text(file_);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
        throw std::runtime_error("Cannot read " + label + ": " + zip_strerror(zip_.get()));
    }
    const std::uint64_t declared = st.size;
    ZipFile in(zip_fopen_index(zip_.get(), index, 0));
    if (!in) {
        throw std::runtime_error("Cannot read " + label + ": " + zip_strerror(zip_.get()));
    }
    std::optional<SpaceReserve> reserve;
    std::optional<platform::OutputFile> out;
    if (dest) {
        // Room for the whole declared size is checked before dest is opened, so a throw here
        // leaves an existing file as it was.
        reserve.emplace(*dest, budget);
        reserve->check_room(declared);
        out.emplace(*dest);
    }
    std::vector<char>& block = block_;
    if (block.size() < READ_BLOCK) block.resize(READ_BLOCK);
    std::uint64_t written = 0;
    while (true) {
        const zip_int64_t n = zip_fread(in.get(), block.data(), block.size());
        if (n < 0) {
            // libzip checks the CRC when the end is reached, so damage shows here.
            throw std::runtime_error("Damaged " + label + ": " + zip_file_strerror(in.get()));
        }
        if (n == 0) {
            break;
        }
        const auto got = static_cast<std::uint64_t>(n);
        // written never exceeds declared, so the subtraction cannot wrap. With 300000 declared and
        // 262144 written, 37856 bytes remain; a block of 40000 throws before any of it reaches the
        // file.
        if (got > declared - written) {
            throw std::runtime_error("Damaged " + label + ": larger than its declared size of " +
                                     std::to_string(declared) + " bytes");
        }
        written += got;
        if (out) {
            reserve->before_write(got);
            out->write(std::span<const char>(block.data(), static_cast<std::size_t>(n)));
        }
    }
    // A check ends here, after the read to the end that triggers the CRC comparison.
    if (!out) return;
    // Where the OS cannot flush a file system at once, each file is flushed here;
    // elsewhere its writing to the disk is started, for the one flush after the unpack.
    if (platform::flush_each_file()) {
        out->sync();
    } else {
        out->start_writeback();
    }
    out->close();
}

}  // namespace talvero::update
