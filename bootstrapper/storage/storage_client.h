// Storage service client: object and listing addresses, listing across pages, and
// safe downloads (streamed to a .part file, hashed while written, checked against
// the expected digest, then renamed into place; the loop is download_resumable's).
#pragma once

#include "common/callbacks.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::storage {

inline constexpr std::chrono::seconds LISTING_TIMEOUT{15};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{60};
inline constexpr std::size_t CHUNK_SIZE = 65536;
// No real folder needs more pages than this.
inline constexpr std::size_t MAX_LISTING_PAGES = 1000;

// <storage base>/v0/b/<bucket>/o/<path with / as %2F>?alt=media
std::string _storage_url(std::string_view path);

// Every object name under prefix, over all pages, in the order received. Empty when
// any page is refused (status >= 400). Transport and format failures throw, and so
// do a page past the listing size bound, a page token that comes back and a listing
// longer than MAX_LISTING_PAGES.
std::vector<std::string> list_storage_files(std::string_view prefix, std::string_view id_token);

// True when the computed lower-case digest begins with expected (case ignored);
// an expected digest that cannot vouch (update_verify::is_vouching_digest: fewer than
// 32 or more than 64 hex digits) never matches.
bool digest_matches(std::string_view computed_lower_hex, std::string_view expected);

// Fetches url into dest through dest's .part file, which is never kept for a later
// run (download_resumable with NEVER_KEEP). Throws UpdateRejected on a digest
// mismatch ("hash invalid pentru …"), std::runtime_error (or net::TransportError)
// otherwise. The .part file never outlives a failure or an interruption (an
// exception from progress_cb goes on unchanged); dest is replaced only by a verified
// file and is never written itself. The body is bounded by the free-space reserve
// and the minimum transfer rate. The launcher always uses the default time-out;
// tests pass a shorter one.
void download_file(const std::string& url, const std::filesystem::path& dest,
                   std::string_view id_token, const ProgressCb& progress_cb,
                   std::string_view expected_sha256,
                   std::chrono::milliseconds timeout = DOWNLOAD_TIMEOUT);

// SHA-256 of a file read in 1 MiB blocks, lower-case hex. Throws on I/O errors.
std::string sha256_file(const std::filesystem::path& file);
// The same through the caller's buffer, for one that hashes many files: grown to
// 1 MiB when smaller, never shrunk, its contents overwritten.
std::string sha256_file(const std::filesystem::path& file, std::vector<char>& buffer);

}  // namespace talvero::storage
