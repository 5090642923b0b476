/*
 * Builds the storage service's addresses, gathers a paged listing into one list of names, and
 * hashes files and compares digests. Object and listing addresses grow from the same bucket base,
 * with slashes in names escaped. A listing follows the page token of each reply into the next
 * request until a page brings none. Downloads are handed to download_resumable, and file hashing
 * runs through Sha256 in blocks.
 */
#include "storage/storage_client.h"

#include "account/identity.h"
#include "common/deployment.h"
#include "common/json_form.h"
#include "net/http_client.h"
#include "platform/path_text.h"
#include "storage/resumable_download.h"
#include "storage/sha256.h"
#include "update_verify/update_verify.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace talvero::storage {

namespace {

using nlohmann::ordered_json;

// Only "/" is escaped here; the HTTPS client percent-encodes what may not appear in a URL.
std::string escape_slashes(std::string_view text) {
    // An object name has to stay one path segment, so "a/b" becomes "a%2Fb"; a bare slash would
    // split it in two.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

std::string bucket_base() {
    const Deployment& d = deployment();
    return d.storage_url + "/v0/b/" + d.storage_bucket + "/o";
}

}  // namespace

std::string _storage_url(std::string_view path) {
    return bucket_base() + "/" + escape_slashes(path) + "?alt=media";
}

std::vector<std::string> list_storage_files(std::string_view prefix, std::string_view id_token) {
    const std::string base = bucket_base() + "?prefix=" + escape_slashes(prefix);
    const std::string what = "the storage listing of '" + std::string(prefix) + "'";
    std::vector<std::string> names;
    std::string token;
    // A token seen before would start the same pages over; kept as hashes, since
    // each token may be as long as a page.
    std::unordered_set<std::size_t> seen_tokens;
    // The count is tested before the request: a listing that ends on page 1000 is returned, and
    // one that still has a token there throws without asking for page 1001.
    for (std::size_t page_count = 1;; ++page_count) {
        if (page_count > MAX_LISTING_PAGES) {
            throw std::runtime_error(what + " goes on past " + std::to_string(MAX_LISTING_PAGES) +
                                     " pages");
        }
        std::string url = base;
        if (!token.empty()) url += "&pageToken=" + token;
        net::Response reply;
        // Only the size limit is reworded here; other exceptions from the request reach the caller
        // unchanged.
        try {
            reply = net::get(url, account::_auth_headers(id_token), LISTING_TIMEOUT,
                             net::MAX_LISTING_BODY);
        } catch (const net::BodyTooLarge& e) {
            throw std::runtime_error("The storage service sent a listing page larger than " +
                                     e.limit_text() + " for '" + std::string(prefix) + "'.");
        }
        // A listing is complete or empty: a refused page drops what earlier pages gave.
        if (reply.status >= 400) return {};

        std::optional<ordered_json> page = parse_json(reply.body);
        // The parsed page holds its own copy, so the text is given up before the names are copied
        // out; clear alone would keep the memory.
        reply.body.clear();
        reply.body.shrink_to_fit();
        if (!page || !page->is_object()) throw std::runtime_error(what + " is not a JSON object");
        auto items = page->find("items");
        // Missing or null items make an empty page, not an error, and its token is still followed.
        if (items != page->end() && !items->is_null()) {
            if (!items->is_array()) {
                throw std::runtime_error("the storage listing of '" + std::string(prefix) +
                                         "' has items that are not a list");
            }
            for (const ordered_json& item : *items) {
                auto name = item.is_object() ? item.find("name") : item.end();
                // The object test comes first, so the iterator is compared and read only when it
                // came from a find.
                if (!item.is_object() || name == item.end() || !name->is_string()) {
                    throw std::runtime_error("the storage listing of '" + std::string(prefix) +
                                             "' has an item without a name");
                }
                names.push_back(name->get<std::string>());
            }
        }
        auto next = page->find("nextPageToken");
        if (next == page->end() || next->is_null()) return names;
        if (!next->is_string()) {
            throw std::runtime_error("the storage listing of '" + std::string(prefix) +
                                     "' has a page token that is not text");
        }
        token = next->get<std::string>();
        if (token.empty()) return names;
        // Catches a cycle of any length, such as A, B, A, and not just the same token twice
        // running.
        if (!seen_tokens.insert(std::hash<std::string>{}(token)).second) {
            throw std::runtime_error(what + " repeats a page token");
        }
    }
}

bool digest_matches(std::string_view computed_lower_hex, std::string_view expected) {
    // A short expectation is matched by trying files (16 bits take about a second), an
    // empty one by any: only a digest of MIN_DIGEST_HEX to 64 hex digits can match.
    if (!update_verify::is_vouching_digest(expected)) return false;
    // The loop indexes the computed digest by positions in the expected one, so a longer
    // expectation has to be refused first. With 40 expected digits against 64 computed, the first
    // 40 decide.
    if (expected.size() > computed_lower_hex.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        // Only the expected side is folded; the computed side must already be lower case, as
        // Sha256::hex gives it.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != computed_lower_hex[i]) return false;
    }
    return true;
}

void download_file(const std::string& url, const std::filesystem::path& dest,
                   std::string_view id_token, const ProgressCb& progress_cb,
                   std::string_view expected_sha256, std::chrono::milliseconds timeout) {
    std::filesystem::path part = dest;
    // Appended to the whole name, so "a.zip" gives "a.zip.part" in the same folder, and "a.exe"
    // beside it gets a different one.
    part += ".part";
    download_resumable(url, {.dest = dest, .part = std::move(part), .keep_above = NEVER_KEEP},
                       id_token, progress_cb, expected_sha256, nullptr, timeout);
}

std::string sha256_file(const std::filesystem::path& file) {
    std::vector<char> buffer;
    return sha256_file(file, buffer);
}

std::string sha256_file(const std::filesystem::path& file, std::vector<char>& buffer) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + platform::path_text(file));
    Sha256 sha;
    sha.update_from(in, std::numeric_limits<std::uint64_t>::max(), buffer);
    // Reaching the end of the file sets the fail bit too, so only bad() tells a real read error.
    // Without this test, a file read halfway would return the digest of its first part.
    if (in.bad()) throw std::runtime_error("cannot read " + platform::path_text(file));
    return sha.hex();
}

}  // namespace talvero::storage
