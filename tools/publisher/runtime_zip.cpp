/*
 * Packs the regular files of a folder into one zip archive through libzip. write_runtime_zip first
 * collects and sorts the paths, then queues each file with its name, Unix mode and the fixed time,
 * and zip_close at the end does the compressing and writing. Until then an exception discards the
 * queued work through the Zip handle.
 */
#include "runtime_zip.h"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace publisher {

namespace {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipDiscard>;

// Entries carry one fixed time, so the same folder always gives the same archive
// (and the same runtime version).
constexpr time_t ENTRY_MTIME = 1767225600;  // 2026-01-01T00:00:00Z

std::string zip_error_text(zip_t* z) {
    return zip_error_strerror(zip_get_error(z));
}

}  // namespace

void write_runtime_zip(const std::filesystem::path& runtime_dir,
                       const std::filesystem::path& zip_file) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(runtime_dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    // Directory iteration has no fixed order, and the order of the entries is part of the
    // archive's bytes.
    std::sort(files.begin(), files.end());

    int error = 0;
    Zip zip(zip_open(zip_file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!zip) throw std::runtime_error("cannot create " + zip_file.string());

    for (const auto& file : files) {
        const std::string name = fs::relative(file, runtime_dir).generic_string();
        zip_source_t* source = zip_source_file(zip.get(), file.c_str(), 0, -1);
        if (source == nullptr) throw std::runtime_error("cannot read " + file.string());
        const zip_int64_t index = zip_file_add(zip.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // zip_file_add takes over the source only on success, so a refused one is freed here.
            zip_source_free(source);
            throw std::runtime_error("cannot add " + name + ": " + zip_error_text(zip.get()));
        }
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0)
            throw std::runtime_error("cannot stat " + file.string());
        const auto i = static_cast<zip_uint64_t>(index);
        // The Unix mode belongs in the upper 16 bits: a regular file with mode 0755 gives octal
        // 0100755, which is 0x81ED, and so 0x81ED0000.
        const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (st.st_mode & 07777))
                                        << 16;
        if (zip_set_file_compression(zip.get(), i, ZIP_CM_DEFLATE, 9) != 0 ||
            zip_file_set_external_attributes(zip.get(), i, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
            zip_file_set_mtime(zip.get(), i, ENTRY_MTIME, 0) != 0) {
            throw std::runtime_error("cannot set up " + name + ": " + zip_error_text(zip.get()));
        }
    }
    // A failed zip_close leaves the handle valid, so its error text can be read and the deleter
    // can still discard it after the throw.
    if (zip_close(zip.get()) != 0) {
        throw std::runtime_error("cannot write " + zip_file.string() + ": " +
                                 zip_error_text(zip.get()));
    }
    (void)zip.release();  // zip_close freed it
}

}  // namespace publisher
