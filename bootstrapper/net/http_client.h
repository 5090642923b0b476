// The launcher's HTTPS client over libcurl.
//
// A reply with a status below 400 is a success, 400 or above a refusal; both come
// back as a Response and the caller decides. Transport failures (no connection,
// name resolution, TLS, time-out, a body cut short or undecodable) throw
// TransportError, which says whether it was a time-out. A time-out bounds the
// connection attempt and each wait for data; a body read whole must also be complete
// within EXCHANGE_DEADLINE_FACTOR time-outs and fit in its size bound (BodyTooLarge),
// and a streamed body must keep the deployment's minimum transfer rate, counted in
// body bytes from the reply's first byte on. Through a
// proxy the reply is the origin's, never the proxy's own answer. TLS checks
// the certificate and the host name against the system store plus the deployment's
// CA bundle, and revocation where the TLS library checks it (Windows), best effort:
// an unreachable revocation server is no failure, a revoked certificate is. gzip and deflate are
// undone before the caller sees the body. URLs are percent-encoded where a character may not appear
// (see encode_url). Nothing is retried. One curl share (DNS, TLS sessions, connections) per
// process, one easy handle per thread, so requests reuse connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvero::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

class TransportError : public std::runtime_error {
public:
    enum class Kind { timeout, connect, other };
    TransportError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool timed_out() const { return kind_ == Kind::timeout; }

private:
    Kind kind_;
};

// A body read whole passed its size bound, counted after decoding. Reading stopped
// there; the message says "reply larger than <limit>".
class BodyTooLarge : public std::runtime_error {
public:
    explicit BodyTooLarge(std::size_t limit);
    std::size_t limit() const { return limit_; }
    std::string limit_text() const;  // "4 MiB"

private:
    std::size_t limit_;
};

inline constexpr std::size_t MAX_BODY = 4u << 20;           // every JSON reply
inline constexpr std::size_t MAX_LISTING_BODY = 16u << 20;  // one listing page
inline constexpr int EXCHANGE_DEADLINE_FACTOR = 4;

struct Response {
    long status = 0;
    Headers headers;   // response headers of the final reply, names as received
    std::string body;  // decoded body (empty for streamed requests)

    // First header of that name, compared without regard to letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// GET, body read whole (at most max_body bytes).
Response get(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout,
             std::size_t max_body = MAX_BODY);

// POST with a JSON body (Content-Type: application/json), body read whole.
Response post_json(const std::string& url, const std::string& json_body, const Headers& headers,
                   std::chrono::milliseconds timeout, std::size_t max_body = MAX_BODY);

// Streamed GET. on_reply runs once when the status and headers are in; returning
// false stops the exchange without reading the body (get_stream then returns the
// Response). on_chunk then receives the decoded body in chunks of at most 65536
// bytes. An exception thrown from either callback aborts the transfer and leaves
// get_stream unchanged.
Response get_stream(const std::string& url, const Headers& headers,
                    std::chrono::milliseconds timeout,
                    const std::function<bool(const Response& reply)>& on_reply,
                    const std::function<void(std::span<const char> chunk)>& on_chunk);

// Percent-encodes what may not appear in a URL: blanks, control characters and
// every byte of a non-ASCII character. Reserved characters and existing escapes
// pass unchanged.
std::string encode_url(std::string_view url);

}  // namespace talvero::net
