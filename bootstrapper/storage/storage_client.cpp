#include "storage/storage_client.h"

#include "account/identity.h"
#include "common/deployment.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/json_form.h"
#include "common/unicode_text.h"
#include "net/http_client.h"
#include "platform/file_ops.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "update_verify/openssl_handles.h"
#include "update_verify/update_verify.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

namespace talvero::storage {

namespace {

using nlohmann::ordered_json;

// Only "/" is escaped here; the HTTPS client percent-encodes what may not appear in a URL.
std::string escape_slashes(std::string_view text) {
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

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    void update(const char* data, std::size_t size) {
        if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
            throw std::runtime_error("SHA-256 computation failed");
        }
    }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md.data(), &size) != 1) {
            throw std::runtime_error("SHA-256 computation failed");
        }
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        out.reserve(size * 2);
        for (unsigned int i = 0; i < size; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 0x0f];
        }
        return out;
    }

private:
    update_verify::MdCtx ctx_;
};

// The announced total: Content-Length as a whole number, 0 when absent.
std::int64_t announced_total(const net::Response& reply) {
    std::optional<std::string> header = reply.header("Content-Length");
    if (!header) return 0;
    std::string_view text = *header;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
        throw std::runtime_error(
            "the storage service announced a length that is not a whole number: " + *header);
    }
    return value;
}

// Creates dir and its parents. Another worker creating the same folder at the same
// moment is no error: what counts is that the folder exists afterwards.
void create_folder(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec && !std::filesystem::is_directory(dir)) {
        throw std::filesystem::filesystem_error("cannot create folder", dir, ec);
    }
}

// The file one download writes: dest's .part file, or the caller's own name. Until
// commit() or keep() it is removed on every way out, exceptions from the transfer,
// the disk and the progress callback included. Writes stop before they would
// undercut the free-space reserve of the volume.
class PartFile {
public:
    PartFile(std::filesystem::path dest, std::filesystem::path part, SharedSpaceBudget* budget)
        : dest_(std::move(dest)), part_(std::move(part)), reserve_(part_, budget) {
        // A NUL would cut both names at the same place in the OS calls, and the
        // download would then write straight into dest.
        constexpr auto NUL = std::filesystem::path::value_type(0);
        if (dest_.native().find(NUL) != std::filesystem::path::string_type::npos ||
            part_.native().find(NUL) != std::filesystem::path::string_type::npos) {
            throw std::runtime_error("refused to download to a file name holding a NUL");
        }
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        file_.reset();
        if (created_ && !committed_) {
            try {
                platform::remove_path(part_);
            } catch (...) {
                // A .part left behind is replaced by the next download of the file.
            }
        }
    }

    void create() {
        created_ = true;  // set first: a failed open may still have left a file
        file_.emplace(part_);
    }
    bool created() const { return created_; }
    void check_room(std::int64_t announced) {
        reserve_.check_room(static_cast<std::uint64_t>(announced));
    }
    void write(std::span<const char> chunk) {
        reserve_.before_write(chunk.size());
        file_->write(chunk);
    }
    // On the disk before a record may say it is installed: here where each file is
    // flushed on its own, otherwise by the caller's one file-system flush.
    void close() {
        if (platform::flush_each_file()) {
            file_->sync();
        } else {
            file_->start_writeback();
        }
        file_->close();
    }
    void commit() {
        platform::rename_path(part_, dest_);
        committed_ = true;
    }
    // The verified file stays where it was written, for the caller to move.
    void keep() { committed_ = true; }

    static std::filesystem::path part_of(const std::filesystem::path& dest) {
        std::filesystem::path part = dest;
        part += ".part";
        return part;
    }

private:
    std::filesystem::path dest_;
    std::filesystem::path part_;
    SpaceReserve reserve_;
    std::optional<platform::OutputFile> file_;
    bool created_ = false;
    bool committed_ = false;
};

// Streams url into `part`, hashed as it is written, and checks its digest against
// expected_sha256; the caller commits or keeps the verified file. Messages name
// dest, whose folder is made when missing.
void fetch_verified(const std::string& url, PartFile& part, const std::filesystem::path& dest,
                    std::string_view id_token, const ProgressCb& progress_cb,
                    std::string_view expected_sha256, std::chrono::milliseconds timeout) {
    Sha256 sha;
    std::int64_t total = 0;
    std::int64_t done = 0;

    const net::Response reply = net::get_stream(
        url, account::_auth_headers(id_token), timeout,
        [&](const net::Response& head) {
            if (head.status >= 400) return false;
            total = announced_total(head);
            create_folder(dest.parent_path());
            part.check_room(total);
            part.create();
            return true;
        },
        [&](std::span<const char> chunk) {
            part.write(chunk);
            sha.update(chunk.data(), chunk.size());
            done += static_cast<std::int64_t>(chunk.size());
            if (progress_cb) progress_cb(done, total);
        });

    const std::string file_name = platform::path_text(dest.filename());
    if (reply.status >= 400) {
        throw std::runtime_error("the storage service refused " + file_name + " with status " +
                                 std::to_string(reply.status));
    }
    // An empty body gives no chunk; the file still has to exist to be checked and moved.
    if (!part.created()) part.create();
    part.close();

    const std::string received = sha.hex();
    if (!digest_matches(received, expected_sha256)) {
        throw UpdateRejected("hash invalid pentru " + file_name + ": așteptat " +
                             first_chars(expected_sha256, 16) + "…, primit " +
                             received.substr(0, 16) + "…");
    }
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
    for (std::size_t page_count = 1;; ++page_count) {
        if (page_count > MAX_LISTING_PAGES) {
            throw std::runtime_error(what + " goes on past " + std::to_string(MAX_LISTING_PAGES) +
                                     " pages");
        }
        std::string url = base;
        if (!token.empty()) url += "&pageToken=" + token;
        net::Response reply;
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
        reply.body.clear();
        reply.body.shrink_to_fit();
        if (!page || !page->is_object()) throw std::runtime_error(what + " is not a JSON object");
        auto items = page->find("items");
        if (items != page->end() && !items->is_null()) {
            if (!items->is_array()) {
                throw std::runtime_error("the storage listing of '" + std::string(prefix) +
                                         "' has items that are not a list");
            }
            for (const ordered_json& item : *items) {
                auto name = item.is_object() ? item.find("name") : item.end();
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
        if (!seen_tokens.insert(std::hash<std::string>{}(token)).second) {
            throw std::runtime_error(what + " repeats a page token");
        }
    }
}

bool digest_matches(std::string_view computed_lower_hex, std::string_view expected) {
    // A short expectation is matched by trying files (16 bits take about a second), an
    // empty one by any: only a digest of MIN_DIGEST_HEX to 64 hex digits can match.
    if (!update_verify::is_vouching_digest(expected)) return false;
    if (expected.size() > computed_lower_hex.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != computed_lower_hex[i]) return false;
    }
    return true;
}

void download_file(const std::string& url, const std::filesystem::path& dest,
                   std::string_view id_token, const ProgressCb& progress_cb,
                   std::string_view expected_sha256, std::chrono::milliseconds timeout) {
    PartFile part(dest, PartFile::part_of(dest), nullptr);
    fetch_verified(url, part, dest, id_token, progress_cb, expected_sha256, timeout);
    part.commit();
}

void download_in_place(const std::string& url, const std::filesystem::path& file,
                       const std::filesystem::path& shown, std::string_view id_token,
                       std::string_view expected_sha256, SharedSpaceBudget* budget,
                       std::chrono::milliseconds timeout) {
    PartFile part(file, file, budget);
    fetch_verified(url, part, file.parent_path() / shown.filename(), id_token, nullptr,
                   expected_sha256, timeout);
    part.keep();
}

std::string sha256_file(const std::filesystem::path& file) {
    std::vector<char> buffer;
    return sha256_file(file, buffer);
}

std::string sha256_file(const std::filesystem::path& file, std::vector<char>& buffer) {
    constexpr std::size_t BLOCK = std::size_t{1} << 20;
    if (buffer.size() < BLOCK) buffer.resize(BLOCK);
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + platform::path_text(file));
    Sha256 sha;
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(BLOCK));
        const std::streamsize got = in.gcount();
        if (got > 0) sha.update(buffer.data(), static_cast<std::size_t>(got));
    }
    if (in.bad()) throw std::runtime_error("cannot read " + platform::path_text(file));
    return sha.hex();
}

}  // namespace talvero::storage
