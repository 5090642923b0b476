#include "storage/resumable_download.h"

#include "account/identity.h"
#include "common/errors.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "common/unicode_text.h"
#include "net/http_client.h"
#include "platform/file_ops.h"
#include "platform/output_file.h"
#include "platform/path_text.h"
#include "storage/sha256.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace talvero::storage {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A record is a few hundred bytes; anything longer is not one of ours.
constexpr std::size_t MAX_RECORD_BYTES = 64u << 10;

// Feeds the first `bytes` of file to sha; false when the file holds fewer.
bool hash_prefix(const fs::path& file, std::uint64_t bytes, Sha256& sha) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::vector<char> buffer;
    return sha.update_from(in, bytes, buffer) == bytes;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Content-Length as a whole number, 0 when absent; anything else is an error, and so
// is a length past what the progress callback can count.
std::uint64_t announced_total(const net::Response& reply) {
    const std::optional<std::string> header = reply.header("Content-Length");
    if (!header) return 0;
    const std::optional<std::uint64_t> value = whole_number(*header);
    constexpr auto COUNTABLE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!value || *value > COUNTABLE) {
        throw std::runtime_error(
            "the storage service announced a length that is not a whole number: " + *header);
    }
    return *value;
}

// "bytes FIRST-LAST/SIZE" as (FIRST, LAST, SIZE); none for any other form.
struct ContentRange {
    std::uint64_t first = 0, last = 0, size = 0;
};
std::optional<ContentRange> content_range(const net::Response& reply) {
    const std::optional<std::string> header = reply.header("Content-Range");
    if (!header || !header->starts_with("bytes ")) return std::nullopt;
    const std::string_view spec = std::string_view(*header).substr(6);
    const auto dash = spec.find('-');
    const auto slash = spec.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return std::nullopt;
    }
    const auto first = whole_number(spec.substr(0, dash));
    const auto last = whole_number(spec.substr(dash + 1, slash - dash - 1));
    const auto size = whole_number(spec.substr(slash + 1));
    if (!first || !last || !size) return std::nullopt;
    return ContentRange{*first, *last, *size};
}

bool coded(const net::Response& reply) {
    const std::optional<std::string> coding = reply.header("Content-Encoding");
    return coding && !coding->empty() && *coding != "identity";
}

// Creates dir and its parents. Another worker creating the same folder at the same
// moment is no error: what counts is that the folder exists afterwards.
void create_folder(const fs::path& dir) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) throw fs::filesystem_error("cannot create folder", dir, ec);
}

void remove_quietly(const fs::path& p) noexcept {
    try {
        platform::remove_path(p);
    } catch (...) {
        // What stays is removed by the clean-up at the next step's start.
    }
}

void discard(const fs::path& part) noexcept {
    remove_quietly(record_of(part));
    remove_quietly(part);
}

// What a record says of its partial.
struct Kept {
    std::string url;
    std::string expected;
    std::uint64_t bytes = 0;  // what the file holds, at most `size`
    std::uint64_t size = 0;   // the declared size of the whole object
    std::string validator;
};

std::optional<Kept> read_record(const fs::path& part) {
    std::ifstream in(record_of(part), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(MAX_RECORD_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_RECORD_BYTES) return std::nullopt;
    const std::optional<ordered_json> rec = parse_json(text);
    if (!rec || !rec->is_object()) return std::nullopt;
    const auto size = rec->find("size");
    if (size == rec->end() || !size->is_number_unsigned()) return std::nullopt;
    Kept k;
    k.url = text_member(*rec, "url");
    k.expected = text_member(*rec, "expected_sha256");
    k.validator = text_member(*rec, "validator");
    k.size = size->get<std::uint64_t>();
    return k;
}

void write_record(const fs::path& part, const Kept& k) {
    ordered_json rec;
    rec["url"] = k.url;
    rec["expected_sha256"] = k.expected;
    rec["bytes_kept"] = k.bytes;
    rec["size"] = k.size;
    rec["validator"] = k.validator;
    write_json_file_in_place(record_of(part), rec);
}

bool written_within_max_age(const fs::path& part) {
    std::error_code ec;
    const auto written = fs::last_write_time(part, ec);
    if (ec) return false;
    return fs::file_time_type::clock::now() - written <= PARTIAL_MAX_AGE;
}

// The partial at `part` when its record names this download and it can be resumed;
// anything else found there is removed. The bytes kept are what the file holds (a
// process killed midway never updated its record), at most the declared size.
std::optional<Kept> resumable_partial(const fs::path& part, std::string_view url,
                                      std::string_view expected) {
    std::error_code ec;
    const bool have_part = fs::is_regular_file(part, ec);
    std::optional<Kept> k = have_part ? read_record(part) : std::nullopt;
    if (!k || k->url != url || k->expected != expected || k->validator.empty() || k->size == 0 ||
        k->size > MAX_KEPT_SIZE || !written_within_max_age(part)) {
        if (have_part || fs::exists(record_of(part), ec)) discard(part);
        return std::nullopt;
    }
    const std::uint64_t held = fs::file_size(part, ec);
    if (ec || held == 0) {
        discard(part);
        return std::nullopt;
    }
    k->bytes = std::min(held, k->size);
    return k;
}

std::string mismatch_message(const fs::path& shown, std::string_view expected,
                             const std::string& received) {
    return "hash invalid pentru " + platform::path_text(shown.filename()) + ": așteptat " +
           first_chars(expected, 16) + "…, primit " + received.substr(0, 16) + "…";
}

// How one exchange ended when it did not deliver a verified file.
struct RangeNotUsable {};  // 416, a wrong 206: start again from byte 0
struct ResumedMismatch {   // the whole file of a resumed body fails its digest
    std::string message;
};

// One exchange: a fresh download, or the rest of `kept`.
class Exchange {
public:
    Exchange(const std::string& url, const ResumableTarget& target, std::string_view id_token,
             const ProgressCb& progress_cb, std::string_view expected, SharedSpaceBudget* budget,
             std::chrono::milliseconds timeout, std::optional<Kept> kept)
        : url_(url),
          target_(target),
          id_token_(id_token),
          progress_cb_(progress_cb),
          expected_(expected),
          timeout_(timeout),
          kept_(std::move(kept)),
          budget_(budget) {}

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // What is written goes when the exchange fails, unless it is a kept body; then
    // its record learns how many bytes it holds.
    ~Exchange() {
        file_.reset();
        if (writing_.empty() || finished_) return;
        if (keeping_ && !discard_) {
            try {
                record_.bytes = done_;
                write_record(target_.part, record_);
            } catch (...) {
                // The next run reads the bytes kept from the file itself.
            }
            return;
        }
        remove_quietly(writing_);
        if (keeping_) remove_quietly(record_of(target_.part));
    }

    void run() {
        try {
            exchange();
        } catch (const std::system_error& e) {
            // A full disk gets its space back: the partial is not worth it.
            if (e.code() == std::errc::no_space_on_device) {
                discard_ = true;
                file_.reset();
                discard(target_.part);
            }
            throw;
        }
    }

private:
    net::Headers request_headers() const {
        net::Headers headers = account::_auth_headers(id_token_);
        if (kept_) {
            headers.emplace_back("Range", "bytes=" + std::to_string(kept_->bytes) + "-");
            headers.emplace_back("If-Range", kept_->validator);
            // Ranges are of the stored bytes: a coded body could not be continued.
            headers.emplace_back("Accept-Encoding", "identity");
        }
        return headers;
    }

    bool on_reply(const net::Response& head) {
        if (head.status >= 400) {
            if (kept_ && head.status == 416) range_not_usable_ = true;
            return false;
        }
        const std::uint64_t announced = announced_total(head);
        create_folder(target_.dest.parent_path());
        if (kept_ && head.status == 206) return continue_kept(head, announced);
        if (kept_) {
            // The server ignored the range or the object changed: this body is the
            // whole object, and the partial makes room for it.
            launcher_log::event("download of " + platform::path_text(target_.part.filename()) +
                                " starts over: the reply was " + std::to_string(head.status));
            discard(target_.part);
            kept_.reset();
        }
        start_fresh(head, announced);
        return true;
    }

    bool continue_kept(const net::Response& head, std::uint64_t announced) {
        const std::optional<ContentRange> range = content_range(head);
        const Kept& k = *kept_;
        if (!range || range->first != k.bytes || range->size != k.size ||
            range->last + 1 != k.size || coded(head) ||
            (head.header("Content-Length") && announced != k.size - k.bytes)) {
            range_not_usable_ = true;
            return false;
        }
        reserve_.emplace(target_.part, budget_);
        reserve_->check_room(k.size - k.bytes);
        if (!hash_prefix(target_.part, k.bytes, sha_)) {
            range_not_usable_ = true;
            return false;
        }
        record_ = k;
        keeping_ = true;
        resumed_ = true;
        total_ = k.size;
        done_ = k.bytes;
        writing_ = target_.part;
        file_.emplace(target_.part, k.bytes);
        if (progress_cb_) progress_cb_(static_cast<std::int64_t>(done_), total_as_int());
        return true;
    }

    void start_fresh(const net::Response& head, std::uint64_t announced) {
        total_ = announced;
        std::string validator = head.header("ETag").value_or("");
        if (validator.empty()) validator = head.header("Last-Modified").value_or("");
        keeping_ = head.status == 200 && !coded(head) && !validator.empty() &&
                   announced > target_.keep_above && announced > 0 && announced <= MAX_KEPT_SIZE;
        const fs::path& file = keeping_ || !target_.unkept_in_dest ? target_.part : target_.dest;
        create_folder(file.parent_path());
        reserve_.emplace(file, budget_);
        reserve_->check_room(announced);
        if (keeping_) {
            record_ = Kept{url_, std::string(expected_), 0, announced, std::move(validator)};
            // The record before the first byte: a partial without one is removed.
            write_record(target_.part, record_);
        }
        writing_ = file;
        file_.emplace(writing_);
    }

    void on_chunk(std::span<const char> chunk) {
        if (keeping_ && done_ + chunk.size() > total_) {
            discard_ = true;
            throw std::runtime_error("the storage service sent more of " +
                                     platform::path_text(shown().filename()) + " than the " +
                                     std::to_string(total_) + " bytes it announced");
        }
        reserve_->before_write(chunk.size());
        file_->write(chunk);
        sha_.update(chunk.data(), chunk.size());
        done_ += chunk.size();
        if (progress_cb_) progress_cb_(static_cast<std::int64_t>(done_), total_as_int());
    }

    void exchange() {
        const net::Response reply = net::get_stream(
            url_, request_headers(), timeout_,
            [this](const net::Response& head) { return on_reply(head); },
            [this](std::span<const char> chunk) { on_chunk(chunk); });
        if (range_not_usable_) throw RangeNotUsable{};
        if (reply.status >= 400) {
            throw std::runtime_error("the storage service refused " +
                                     platform::path_text(shown().filename()) + " with status " +
                                     std::to_string(reply.status));
        }
        // An empty body gives no chunk; the file still has to exist to be checked and moved.
        if (!file_) {
            writing_ = target_.unkept_in_dest ? target_.dest : target_.part;
            file_.emplace(writing_);
        }
        if (target_.durable && platform::flush_each_file()) {
            file_->sync();
        } else if (target_.durable) {
            file_->start_writeback();
        }
        file_->close();

        const std::string received = sha_.hex();
        if (!digest_matches(received, expected_)) {
            discard_ = true;
            const std::string message = mismatch_message(shown(), expected_, received);
            if (resumed_) throw ResumedMismatch{message};
            throw UpdateRejected(message);
        }
        if (writing_ != target_.dest) platform::rename_path(writing_, target_.dest);
        finished_ = true;
        if (keeping_) remove_quietly(record_of(target_.part));
    }

    const fs::path& shown() const { return target_.shown.empty() ? target_.dest : target_.shown; }
    std::int64_t total_as_int() const { return static_cast<std::int64_t>(total_); }

    const std::string& url_;
    const ResumableTarget& target_;
    std::string_view id_token_;
    const ProgressCb& progress_cb_;
    std::string_view expected_;
    std::chrono::milliseconds timeout_;
    std::optional<Kept> kept_;
    SharedSpaceBudget* budget_;
    // For the file written, whose folder is the volume asked.
    std::optional<SpaceReserve> reserve_;

    Sha256 sha_;
    std::optional<platform::OutputFile> file_;
    fs::path writing_;  // the file this exchange writes, once it writes one
    Kept record_;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    bool keeping_ = false;
    bool resumed_ = false;
    bool range_not_usable_ = false;
    bool discard_ = false;
    bool finished_ = false;
};

// A partial that holds the whole declared size: a run that ended between the last
// byte and the rename. Moved into place when it is the file; false otherwise.
bool finish_whole_partial(const ResumableTarget& target, const Kept& k, std::string_view expected,
                          const ProgressCb& progress_cb) {
    std::error_code ec;
    if (fs::file_size(target.part, ec) != k.size || ec) return false;
    Sha256 sha;
    if (!hash_prefix(target.part, k.size, sha) || !digest_matches(sha.hex(), expected)) {
        return false;
    }
    create_folder(target.dest.parent_path());
    platform::rename_path(target.part, target.dest);
    remove_quietly(record_of(target.part));
    if (progress_cb) {
        progress_cb(static_cast<std::int64_t>(k.size), static_cast<std::int64_t>(k.size));
    }
    return true;
}

}  // namespace

fs::path record_of(const fs::path& part) {
    fs::path record = part;
    record += ".json";
    return record;
}

void download_resumable(const std::string& url, const ResumableTarget& target,
                        std::string_view id_token, const ProgressCb& progress_cb,
                        std::string_view expected_sha256, SharedSpaceBudget* budget,
                        std::chrono::milliseconds timeout) {
    // A NUL would cut both names at the same place in the OS calls, and the download
    // would then write straight into dest.
    constexpr auto NUL = fs::path::value_type(0);
    if (target.dest.native().find(NUL) != fs::path::string_type::npos ||
        target.part.native().find(NUL) != fs::path::string_type::npos) {
        throw std::runtime_error("refused to download to a file name holding a NUL");
    }
    // A download that keeps nothing has nothing to go on from, and leaves whatever is
    // at `part` for its own first write to replace.
    std::optional<Kept> kept = target.keep_above >= MAX_KEPT_SIZE
                                   ? std::nullopt
                                   : resumable_partial(target.part, url, expected_sha256);
    if (kept && kept->bytes == kept->size) {
        if (finish_whole_partial(target, *kept, expected_sha256, progress_cb)) return;
        discard(target.part);
        kept.reset();
    }
    if (kept) {
        try {
            Exchange(url, target, id_token, progress_cb, expected_sha256, budget, timeout, kept)
                .run();
            return;
        } catch (const RangeNotUsable&) {
            launcher_log::event("download of " + platform::path_text(target.part.filename()) +
                                " starts over: the server did not continue it");
        } catch (const ResumedMismatch& e) {
            // Not yet a refusal: the kept bytes may be what a power cut left.
            launcher_log::event("resumed download failed its digest, downloading it whole: " +
                                e.message);
        }
        discard(target.part);
    }
    try {
        Exchange(url, target, id_token, progress_cb, expected_sha256, budget, timeout, std::nullopt)
            .run();
    } catch (const RangeNotUsable&) {
        throw std::logic_error("a download from byte 0 asked for no range");
    } catch (const ResumedMismatch& e) {
        throw UpdateRejected(e.message);
    }
}

void discard_stale_partial(const fs::path& part, std::string_view url,
                           std::string_view expected_sha256) noexcept {
    try {
        (void)resumable_partial(part, url, expected_sha256);
    } catch (...) {
        discard(part);
    }
}

void remove_stale_partials(const fs::path& folder,
                           const std::map<std::string, std::string>& wanted) noexcept {
    try {
        std::error_code ec;
        std::vector<fs::path> parts;
        std::vector<fs::path> others;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() == ".part") {
                parts.push_back(p);
            } else if (!(p.extension() == ".json" && p.stem().extension() == ".part")) {
                others.push_back(p);
            }
        }
        for (const fs::path& p : others) platform::remove_tree(p);
        for (const fs::path& part : parts) {
            const std::optional<Kept> k = read_record(part);
            const auto it = k ? wanted.find(k->url) : wanted.end();
            if (it == wanted.end()) {
                discard(part);
            } else {
                discard_stale_partial(part, it->first, it->second);
            }
        }
        // Records whose partial is gone.
        std::vector<fs::path> orphans;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() == ".json" && !fs::exists(fs::path(p).replace_extension(), ec)) {
                orphans.push_back(p);
            }
        }
        for (const fs::path& p : orphans) remove_quietly(p);
    } catch (...) {
        // Best effort: a stale partial costs disk space until the next clean-up.
    }
}

}  // namespace talvero::storage
