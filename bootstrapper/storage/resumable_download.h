// Downloads that go on where they stopped.
//
// A body worth keeping (the runtime archive, an application file over
// KEEP_FILES_ABOVE) is written to its .part file with a record beside it, in the
// launcher's JSON form: the object URL, the expected digest, the bytes kept, the
// declared size and the validator of the reply (its ETag, else its Last-Modified).
// When the download ends early in any way (the connection closed, a time or rate
// bound, the process killed or its window closed) both stay, and the next download
// of the same URL under the same expected digest asks only for the rest:
// "Range: bytes=N-" with If-Range set to the validator.
//
//   206 "bytes N-(size-1)/size" for exactly the kept N and size: the rest is
//       appended, and the digest is of the whole file (the kept bytes are read back
//       once and hashed first);
//   200: the object changed or the server ignores ranges; the partial is cut to
//       nothing and this body taken from byte 0 in the same exchange;
//   416, another 206, a coded body: the partial is discarded and the object
//       downloaded from byte 0.
//
// A resumed file that fails its digest is discarded and downloaded once more from
// byte 0 in the same call: kept bytes may be what a power cut left. Only a mismatch
// of a body taken from byte 0 is UpdateRejected. Whatever cannot be resumed (no
// length, no validator, a coded body, a digest mismatch, a full disk) keeps nothing.
// A partial never grows past the declared size, and a body declared larger than
// MAX_KEPT_SIZE is not kept.
#pragma once

#include "common/callbacks.h"
#include "common/disk_space.h"
#include "storage/storage_client.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace talvero::storage {

inline constexpr std::uint64_t KEEP_FILES_ABOVE = 4u << 20;
inline constexpr std::uint64_t MAX_KEPT_SIZE = 8ull << 30;
// keep_above for a download that never keeps its body.
inline constexpr std::uint64_t NEVER_KEEP = std::numeric_limits<std::uint64_t>::max();
// A partial last written longer ago than this is removed rather than resumed.
inline constexpr std::chrono::hours PARTIAL_MAX_AGE{24 * 7};

struct ResumableTarget {
    std::filesystem::path dest;  // the verified file ends here
    std::filesystem::path part;  // a kept body, its record at record_of(part)
    // Bodies declared with at most this many bytes are not kept; with NEVER_KEEP no
    // body is, and no partial at `part` is looked for.
    std::uint64_t keep_above = 0;
    // A body that is not kept is written straight into dest instead of part, with
    // nothing renamed: dest is a name in a folder private to the caller (the staging
    // folder of a sync, under the launcher's lock), which moves the verified file
    // itself later, so that a file takes one rename rather than two. It is removed on
    // every failure, a digest mismatch included.
    bool unkept_in_dest = false;
    // Messages name this file's last component (dest's when empty).
    std::filesystem::path shown{};
    // False for a working file that the caller reads once and deletes before its one
    // file-system flush (the runtime archive): its writing to the disk is not started,
    // so it is never written at all. A partial kept of it after a power cut is checked
    // whole like any other.
    bool durable = true;
};

// part with ".json" appended.
std::filesystem::path record_of(const std::filesystem::path& part);

// Fetches url into target.dest as described above. Errors as download_file's; the
// file written for a body that is not kept never outlives a failure, a kept one
// outlives every failure but a digest mismatch and a full disk.
void download_resumable(const std::string& url, const ResumableTarget& target,
                        std::string_view id_token, const ProgressCb& progress_cb,
                        std::string_view expected_sha256, SharedSpaceBudget* budget = nullptr,
                        std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT);

// Removes the partial at `part` and its record unless the record names url and
// expected_sha256 and the partial was written within PARTIAL_MAX_AGE. Never fails.
void discard_stale_partial(const std::filesystem::path& part, std::string_view url,
                           std::string_view expected_sha256) noexcept;

// Removes from `folder` (holding partials only) every file that is not a partial,
// with its record, of one of `wanted` (object URL to expected digest) written within
// PARTIAL_MAX_AGE. Never fails; a missing folder holds nothing.
void remove_stale_partials(const std::filesystem::path& folder,
                           const std::map<std::string, std::string>& wanted) noexcept;

}  // namespace talvero::storage
