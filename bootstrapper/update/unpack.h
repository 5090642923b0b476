// Unpacking a ZIP archive into a folder with several threads, each reading through
// its own handle on the archive.
//
// The tree left is the one that one thread unpacking the entries in archive order
// leaves: every entry inside the folder (contained_entry_path), a symbolic-link entry
// written as a regular file holding its target text, a name that comes again keeping
// its last entry's content (and the owner's execute bit when any of its entries had
// it), and where file names ignore letter case, every file and folder under the
// spelling its first entry gave it. It fails where that unpack fails: a file and a
// folder of one name, a damaged entry (a superseded one too: it is read through for
// its checks, not written), an entry larger than its declared size, a write that
// would undercut the free-space reserve. All folders are made first, in archive
// order; then the threads take the files one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace talvero::update {

struct UnpackOptions {
    // 0: chosen by unpack_threads from the archive's size.
    unsigned threads = 0;
    // Names that differ only in letter case are one file (they are on Windows).
    bool ignore_case;
};

// The options of this OS, threads chosen by the archive.
UnpackOptions default_unpack_options() noexcept;

// Threads for `files` files of `bytes` in all after decompression: one per MiB, at
// most one per file and MAX_UNPACK_THREADS (or the machine's cores when fewer), at
// least one, so that a small archive is unpacked by the calling thread alone.
unsigned unpack_threads(std::uint64_t bytes, std::size_t files) noexcept;
inline constexpr unsigned MAX_UNPACK_THREADS = 8;

// Unpacks archive_file into root (created when missing). Each file is flushed or its
// writing started as it is closed (platform::flush_each_file); the caller flushes the
// file system. On a failure every thread stops after its current file and the first
// failure in archive order among those met is raised; root then holds a part of the
// tree.
void unpack_archive(const std::filesystem::path& archive_file, const std::filesystem::path& root,
                    const UnpackOptions& options = default_unpack_options());

}  // namespace talvero::update
