/*
 * Builds an archive from a list of entries in a single libzip session. Entries are only queued
 * while the loop runs, and the data is compressed and written at the final close. Any failure
 * before that throws, and the handle's deleter then discards the queued changes.
 */
#include "zip_writer.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace talvero::test {
namespace {

struct Discard {
    void operator()(zip_t* z) const noexcept { zip_discard(z); }
};

// The message is built while the caller still owns the archive, because the error text belongs to
// the handle.
[[noreturn]] void fail(zip_t* z, const std::string& what) {
    throw std::runtime_error(what + ": " + zip_strerror(z));
}

}  // namespace

void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
    int error = 0;
    // libzip takes the name in UTF-8 on every system.
    const std::u8string name = file.u8string();
    std::unique_ptr<zip_t, Discard> z(
        zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!z) {
        throw std::runtime_error("zip_open failed for " + file.string());
    }
    for (const ZipEntry& e : entries) {
        zip_int64_t index = -1;
        if (e.directory) {
            index = zip_dir_add(z.get(), e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The buffer is read at zip_close; entries outlive it.
            zip_source_t* src = zip_source_buffer(z.get(), e.content.data(), e.content.size(), 0);
            if (!src) {
                fail(z.get(), "zip_source_buffer");
            }
            index = zip_file_add(z.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // libzip takes over the source only when the add succeeds; after a failure it
                // still belongs to this code.
                zip_source_free(src);
            }
        }
        if (index < 0) {
            fail(z.get(), "cannot add " + e.name);
        }
        if (!e.directory && zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index),
                                                     ZIP_CM_DEFLATE, 0) != 0) {
            fail(z.get(), "zip_set_file_compression");
        }
        // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: a link's
        // 0120777 (0xA1FF) becomes 0xA1FF0000.
        if (e.unix_mode &&
            zip_file_set_external_attributes(z.get(), static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, *e.unix_mode << 16) != 0) {
            fail(z.get(), "zip_file_set_external_attributes");
        }
    }
    // A failed close leaves the archive open, so the deleter still has to discard it.
    if (zip_close(z.get()) != 0) {
        fail(z.get(), "zip_close");
    }
    z.release();  // closed: nothing left to discard
}

}  // namespace talvero::test
