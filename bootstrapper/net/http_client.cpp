#include "net/http_client.h"

#include "common/deployment.h"
#include "common/launcher_log.h"
#include "net/curl_handles.h"
#include "net/shared_trust.h"
#include "net/system_proxy.h"
#include "net/trust_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <exception>

namespace talvero::net {

namespace {

constexpr std::size_t MAX_CHUNK = 65536;

using Clock = std::chrono::steady_clock;

// The minimum transfer rate: fewer than min_bytes received over any window is too
// slow. Samples are kept every window/16, so "any window" is exact to that step and
// the memory is bounded whatever the speed.
class RateGuard {
public:
    RateGuard(std::chrono::milliseconds window, std::uint64_t min_bytes)
        : window_(std::max(window, std::chrono::milliseconds(16))), min_bytes_(min_bytes) {}

    bool too_slow(Clock::time_point now, std::uint64_t received) {
        if (samples_.empty() || now - samples_.back().first >= window_ / 16) {
            samples_.emplace_back(now, received);
        }
        // Keep the newest sample that is at least one window old as the front.
        while (samples_.size() >= 2 && now - samples_[1].first >= window_) samples_.pop_front();
        if (now - samples_.front().first < window_) return false;
        return received - samples_.front().second < min_bytes_;
    }

private:
    std::chrono::milliseconds window_;
    std::uint64_t min_bytes_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// State of one exchange, reached from curl's C callbacks through their user pointer.
struct Exchange {
    const std::function<bool(const Response&)>* on_reply = nullptr;
    const std::function<void(std::span<const char>)>* on_chunk = nullptr;
    CURL* curl = nullptr;
    Response response;
    bool reply_seen = false;
    bool stopped_by_caller = false;
    bool stalled = false;
    bool past_deadline = false;
    bool too_slow = false;
    std::exception_ptr error;
    std::chrono::milliseconds timeout{0};
    Clock::time_point started = Clock::now();
    Clock::time_point last_activity = started;
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;
    std::size_t max_body = MAX_BODY;            // bodies read whole
    std::optional<Clock::time_point> deadline;  // bodies read whole
    std::optional<RateGuard> rate;              // streamed bodies
    bool reply_started = false;                 // a byte of the origin's reply has arrived
    // Decoded body bytes only: headers, interim (1xx) replies among them, carry nothing
    // the caller asked for, so a trickle of them must not keep a download alive.
    std::uint64_t received = 0;

    // Called once the final reply's headers are complete (or, for a reply without
    // a header block end seen, before the first body byte). False stops the exchange.
    bool deliver_reply() {
        if (reply_seen) return !stopped_by_caller;
        reply_seen = true;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        if (on_reply && !(*on_reply)(response)) stopped_by_caller = true;
        return !stopped_by_caller;
    }
};

std::string trim(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    ex->last_activity = Clock::now();
    ex->reply_started = true;
    try {
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim (1xx) reply's headers are dropped.
            ex->response.headers.clear();
            return n;
        }
        if (trim(line).empty()) {
            // An interim reply ends here, and so does a proxy's answer to CONNECT
            // (its status is the proxy's, so the origin's code still reads 0): the
            // origin's reply follows.
            long status = 0;
            curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200) return n;
            return ex->deliver_reply() ? n : 0;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            ex->response.headers.emplace_back(trim(line.substr(0, colon)),
                                              trim(line.substr(colon + 1)));
        }
        return n;
    } catch (...) {
        // Whatever the receiver throws is carried across libcurl and rethrown after it.
        ex->error = std::current_exception();
        return 0;
    }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    ex->last_activity = Clock::now();
    ex->reply_started = true;
    ex->received += n;
    try {
        if (!ex->deliver_reply()) return 0;
        if (!ex->on_chunk) {
            if (n > ex->max_body - ex->response.body.size()) throw BodyTooLarge(ex->max_body);
            ex->response.body.append(data, n);
            return n;
        }
        for (size_t off = 0; off < n; off += MAX_CHUNK) {
            (*ex->on_chunk)(std::span<const char>(data + off, std::min(MAX_CHUNK, n - off)));
        }
        return n;
    } catch (...) {
        // Whatever the receiver throws is carried across libcurl and rethrown after it.
        ex->error = std::current_exception();
        return 0;
    }
}

// The time bounds. The stall bound: no byte sent or received for the whole time-out
// aborts the exchange. The deadline of a body read whole, and the minimum rate of a
// streamed one once its reply has begun. curl calls this at least about once a second
// while idle, so each bound is noticed within about a second of passing.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    const auto now = Clock::now();
    if (ex->deadline && now > *ex->deadline) {
        ex->past_deadline = true;
        return 1;
    }
    if (ex->rate && ex->reply_started && ex->rate->too_slow(now, ex->received)) {
        ex->too_slow = true;
        return 1;
    }
    if (dlnow != ex->last_down || ulnow != ex->last_up) {
        ex->last_down = dlnow;
        ex->last_up = ulnow;
        ex->last_activity = now;
        return 0;
    }
    if (now - ex->last_activity > ex->timeout) {
        ex->stalled = true;
        return 1;
    }
    return 0;
}

TransportError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_INTERFACE_FAILED:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return TransportError::Kind::connect;
        default:
            return TransportError::Kind::other;
    }
}

void check_option(CURLcode code, CURLoption option) {
    if (code != CURLE_OK) {
        throw TransportError(
            TransportError::Kind::other,
            "curl refused option " + std::to_string(option) + ": " + curl_easy_strerror(code));
    }
}
void set(CURL* curl, CURLoption option, long value) {
    check_option(curl_easy_setopt(curl, option, value), option);
}
template <class T>
void set(CURL* curl, CURLoption option, T* value) {
    check_option(curl_easy_setopt(curl, option, value), option);
}
void set_off(CURL* curl, CURLoption option, curl_off_t value) {
    check_option(curl_easy_setopt(curl, option, value), option);
}

struct Request {
    const std::string* url = nullptr;
    const Headers* headers = nullptr;
    const std::string* post_body = nullptr;  // null for GET
    std::chrono::milliseconds timeout{0};
};

std::string bytes_text(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Why an exchange failed, as the caller will be told; nothing when it did not.
std::optional<TransportError> transport_failure(const Request& request, const Exchange& ex,
                                                CURLcode code, const char* errbuf,
                                                std::chrono::milliseconds whole_exchange,
                                                const Deployment& dep) {
    if (code == CURLE_OK || (ex.stopped_by_caller && code == CURLE_WRITE_ERROR)) return {};
    if (ex.stalled) {
        return TransportError(TransportError::Kind::timeout,
                              "no data for " + std::to_string(request.timeout.count()) + " ms");
    }
    if (ex.past_deadline) {
        return TransportError(
            TransportError::Kind::timeout,
            "no complete reply within " + std::to_string(whole_exchange.count()) + " ms");
    }
    if (ex.too_slow) {
        return TransportError(TransportError::Kind::timeout,
                              "less than " + bytes_text(dep.min_transfer_bytes) + " in " +
                                  std::to_string(dep.transfer_window.count()) + " ms");
    }
    std::string what = curl_easy_strerror(code);
    if (errbuf[0]) what += std::string(": ") + errbuf;
    return TransportError(kind_of(code), what);
}

// One line of the launcher log per exchange, however it ended.
void log_exchange(const Request& request, const Exchange& ex,
                  const std::optional<TransportError>& failure) {
    curl_off_t bytes = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    long status = 0;
    curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
    std::string why;
    if (ex.error) {
        try {
            std::rethrow_exception(ex.error);
        } catch (const std::exception& e) {
            why = std::string("stopped by the receiver: ") + e.what();
        } catch (...) {
            why = "stopped by the receiver";
        }
    } else if (failure) {
        why = failure->what();
    }
    launcher_log::request(request.post_body ? "POST" : "GET", *request.url, status,
                          static_cast<std::uint64_t>(bytes), Clock::now() - ex.started, why);
}

Response perform(const Request& request, Exchange& ex) {
    EasyLease lease;
    CURL* curl = lease.get();
    ex.curl = curl;
    ex.timeout = request.timeout;

    const std::string url = encode_url(*request.url);
    const auto& dep = deployment();
    std::shared_ptr<const TrustSet> trust;
    if (!dep.ca_bundle.empty()) trust = trust_store_with(dep.ca_bundle);

    char errbuf[CURL_ERROR_SIZE] = {0};
    set(curl, CURLOPT_ERRORBUFFER, errbuf);
    set(curl, CURLOPT_SHARE, process_share());
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    apply_system_proxy(curl, url);
    set(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed: the services never redirect, and following one
    // would carry the bearer token to another address.
    set(curl, CURLOPT_FOLLOWLOCATION, 0L);
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Revocation, where the TLS library checks it (Schannel), is best effort: a
    // revocation server that cannot be reached does not fail the connection; a
    // certificate that its list names as revoked still does.
    set(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    // A proxy's answer to CONNECT is not the reply; only the origin's headers count.
    set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (trust && !share_parsed_trust(curl, trust)) {
        curl_blob blob{const_cast<char*>(trust->pem.data()), trust->pem.size(), CURL_BLOB_COPY};
        set(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    set(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    set(curl, CURLOPT_BUFFERSIZE, static_cast<long>(MAX_CHUNK));
    // The pool is shared by every thread: room for the 8 download workers, the
    // update worker and sign-in, so no connection is closed merely for space.
    set(curl, CURLOPT_MAXCONNECTS, 32L);
    set(curl, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, request.timeout.count())));
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
    set(curl, CURLOPT_HEADERFUNCTION, &on_header);
    set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&ex));
    set(curl, CURLOPT_WRITEFUNCTION, &on_body);
    set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&ex));

    StringList header_list;
    for (const auto& [name, value] : *request.headers) header_list.append(name + ": " + value);
    if (request.post_body) {
        header_list.append("Content-Type: application/json");
        header_list.append("Expect:");
        set(curl, CURLOPT_POST, 1L);
        set(curl, CURLOPT_POSTFIELDS, request.post_body->data());
        set_off(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                static_cast<curl_off_t>(request.post_body->size()));
    } else {
        set(curl, CURLOPT_HTTPGET, 1L);
    }
    set(curl, CURLOPT_HTTPHEADER, header_list.get());

    ex.last_activity = Clock::now();
    const auto whole_exchange = request.timeout * EXCHANGE_DEADLINE_FACTOR;
    if (!ex.on_chunk) {
        ex.deadline = ex.last_activity + whole_exchange;
    } else {
        ex.rate.emplace(dep.transfer_window, dep.min_transfer_bytes);
    }
    const CURLcode code = curl_easy_perform(curl);
    const std::optional<TransportError> failure =
        transport_failure(request, ex, code, errbuf, whole_exchange, dep);
    log_exchange(request, ex, failure);
    if (code != CURLE_OK) lease.discard();

    if (ex.error) std::rethrow_exception(ex.error);
    if (failure) throw *failure;
    if (!ex.reply_seen) ex.deliver_reply();
    return std::move(ex.response);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

BodyTooLarge::BodyTooLarge(std::size_t limit)
    : std::runtime_error("reply larger than " + bytes_text(limit)), limit_(limit) {}

std::string BodyTooLarge::limit_text() const {
    return bytes_text(limit_);
}

std::optional<std::string> Response::header(std::string_view name) const {
    const auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (const auto& [n, v] : headers) {
        if (same(n, name)) return v;
    }
    return std::nullopt;
}

Response get(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout,
             std::size_t max_body) {
    Exchange ex;
    ex.max_body = max_body;
    return perform(Request{&url, &headers, nullptr, timeout}, ex);
}

Response post_json(const std::string& url, const std::string& json_body, const Headers& headers,
                   std::chrono::milliseconds timeout, std::size_t max_body) {
    Exchange ex;
    ex.max_body = max_body;
    return perform(Request{&url, &headers, &json_body, timeout}, ex);
}

Response get_stream(const std::string& url, const Headers& headers,
                    std::chrono::milliseconds timeout,
                    const std::function<bool(const Response& reply)>& on_reply,
                    const std::function<void(std::span<const char> chunk)>& on_chunk) {
    Exchange ex;
    ex.on_reply = &on_reply;
    ex.on_chunk = &on_chunk;
    return perform(Request{&url, &headers, nullptr, timeout}, ex);
}

std::string encode_url(std::string_view url) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    // Printable ASCII that may not appear unescaped anywhere in a URL.
    static constexpr std::string_view UNSAFE = "\"<>\\^`{|}";
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        const auto byte = static_cast<unsigned char>(url[i]);
        const bool escape_start =
            byte == '%' && i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]);
        const bool encode = byte <= 0x20 || byte >= 0x7F ||
                            UNSAFE.find(static_cast<char>(byte)) != std::string_view::npos ||
                            (byte == '%' && !escape_start);
        if (encode) {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

}  // namespace talvero::net
