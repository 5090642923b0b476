/*
 * Runs an HTTP server on loopback that answers chosen GET and POST requests with damaging replies
 * and relays the others upstream. Each request goes to answer(), which names its target, looks for
 * the first rule with that name and either relays the request or builds the reply of the rule's
 * kind. Rules come in through add() while worker threads read them, so both sides take one mutex.
 * Replies without an end are written by content providers that poll a stop flag, which the
 * destructor sets before it stops the server and joins its thread.
 */
#include "hostile_server.h"

#include <httplib.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvero::test {

namespace {

// Serves both as the output buffer for compression and as the size of one filler write of an
// endless body.
constexpr std::size_t CHUNK = 64 * 1024;

// gzip of {"pad": "000…"} inflating to `size` bytes, made without holding them.
std::string gzip_bomb(std::uint64_t size) {
    // Zeroed fields make zlib use its default allocators. In the call below, adding 16 to the
    // window bits of 15 asks for a gzip wrapper instead of a zlib one.
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    std::vector<unsigned char> buf(CHUNK);
    const std::string head = "{\"pad\": \"";
    const std::string tail = "\"}";
    const std::string zeros(1 << 20, '0');
    // Head and tail take 9 + 2 = 11 bytes, so a size of 1000 leaves 989 zeros. A size of 11 or
    // less leaves none and the body inflates to 11 bytes.
    std::uint64_t left = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
    auto feed = [&](const std::string& piece, std::size_t n, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(n);
        // A completely filled output buffer may mean that deflate has more to give, so the loop
        // repeats until a call leaves room. By then the whole piece has been consumed and its
        // memory can be reused.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    feed(head, head.size(), Z_NO_FLUSH);
    // The same 1 MiB string is fed again and again, so memory use does not grow with the inflated
    // size.
    while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        feed(zeros, n, Z_NO_FLUSH);
        left -= n;
    }
    // Z_FINISH flushes what deflate still holds and writes the gzip trailer, so this has to be the
    // last piece.
    feed(tail, tail.size(), Z_FINISH);
    deflateEnd(&z);
    return out;
}

}  // namespace

// Shared by the server's worker threads and the test's own thread. The mutex guards both vectors,
// whose entries match by index; the flag and the counter are atomic and are used without it.
struct HostileServer::State {
    std::string upstream;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> hostile{0};
    std::mutex mutex;
    std::vector<HostileRule> rules;
    std::vector<std::string> prepared;  // per rule: the gzip body of a gzip_bomb

    // The object name or "list:<prefix>" of a request; httplib has decoded both.
    static std::string target_of(const httplib::Request& req) {
        // The first "/o/" ends the bucket part: "/b/x/o/dir/a.json" gives "dir/a.json", with later
        // slashes kept.
        const auto o = req.path.find("/o/");
        if (o != std::string::npos) return req.path.substr(o + 3);
        if (req.path.ends_with("/o") && req.has_param("prefix")) {
            return "list:" + req.get_param_value("prefix");
        }
        return req.path;
    }

    // Repeats the request upstream with its raw target. That target is still percent-encoded, so
    // the client's own encoding is turned off; otherwise "%2F" would become "%252F" and name
    // another object.
    httplib::Result forward(const httplib::Request& req) {
        httplib::Client client(upstream);
        client.set_url_encode(false);
        client.set_read_timeout(std::chrono::seconds(30));
        httplib::Headers headers;
        if (req.has_header("Authorization")) {
            headers.emplace("Authorization", req.get_header_value("Authorization"));
        }
        return client.Get(req.target, headers);
    }

    // Passes on the upstream's status, body and content type; when no reply arrives at all, the
    // client gets a 502.
    void relay(const httplib::Request& req, httplib::Response& res) {
        httplib::Result up = forward(req);
        if (!up) {
            res.status = 502;
            return;
        }
        res.status = up->status;
        res.set_content(up->body, up->get_header_value("Content-Type").c_str());
    }

    // Sends `first`, then `filler` for ever (every interval when paced), until the
    // client goes away or the server stops.
    void endless(httplib::Response& res, std::string first, std::string filler,
                 std::chrono::milliseconds interval) {
        // Chunked transfer announces no length, so the body needs no end. The lambda is mutable
        // because sent_first must survive from one call to the next, and returning false ends the
        // transfer.
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, first = std::move(first), filler = std::move(filler), interval,
             sent_first = false](std::size_t, httplib::DataSink& sink) mutable {
                if (stopping) return false;
                if (!sent_first) {
                    sent_first = true;
                    return sink.write(first.data(), first.size());
                }
                // Sleeps in slices of 50 ms so that a stop is noticed soon. The pause rounds up to
                // whole slices: 120 ms takes three of them, 150 ms.
                if (interval.count() > 0) {
                    for (auto waited = std::chrono::milliseconds(0); waited < interval;
                         waited += std::chrono::milliseconds(50)) {
                        if (stopping) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
                return sink.write(filler.data(), filler.size());
            });
    }

    // httplib writes the first interim reply's status line and headers; the content
    // provider then writes further interim replies straight onto the connection.
    // The length it announces belongs to a 1xx and is never read as a body's.
    void interim_padding(httplib::Response& res, std::uint64_t size,
                         std::chrono::milliseconds interval) {
        res.status = 102;
        std::string reply = "HTTP/1.1 102 Processing\r\nX-Pad: ";
        // The start of the reply is 32 bytes and the closing blank line adds 4, so a size of 1000
        // gets 964 letters. A size of 36 or less gets no padding and the reply stays at 36 bytes.
        reply.append(size > reply.size() + 4 ? size - reply.size() - 4 : 0, 'p');
        reply += "\r\n\r\n";
        res.set_content_provider(
            std::size_t{1} << 40, "application/octet-stream",
            [this, reply, interval](std::size_t, std::size_t, httplib::DataSink& sink) {
                for (auto waited = std::chrono::milliseconds(0); waited < interval;
                     waited += std::chrono::milliseconds(10)) {
                    if (stopping) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return sink.write(reply.data(), reply.size());
            });
    }

    // Copies the matching rule and its prepared body under the lock, then answers without it, so a
    // slow reply holds up neither add() nor other requests.
    void answer(const httplib::Request& req, httplib::Response& res) {
        const std::string target = target_of(req);
        std::optional<HostileRule> rule;
        std::string bomb;
        {
            std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < rules.size(); ++i) {
                if (rules[i].target == target) {
                    rule = rules[i];
                    bomb = prepared[i];
                    break;
                }
            }
        }
        if (!rule) {
            relay(req, res);
            return;
        }
        // Counted before the reply is built, so an extra_name request that ends in a 502 counts
        // too.
        ++hostile;
        const std::string token =
            req.has_param("pageToken") ? req.get_param_value("pageToken") : "";
        switch (rule->kind) {
            case Hostility::deep: {
                // An object whose members are deep, so that whatever reads it (a record
                // copied, a file map signed, a list walked) meets the depth.
                const std::string d = std::string(rule->size, '[') + std::string(rule->size, ']');
                // Each d is a run of opening brackets and as many closing ones: size 3 gives
                // "[[[]]]". The value stands in four places, so the body is a little over eight
                // times the size.
                res.set_content("{\"files\": {\"main_user.py\": " + d +
                                    "}, \"signature\": \"00\", " + "\"items\": " + d +
                                    ", \"emails\": " + d + ", \"pad\": " + d + "}",
                                "application/octet-stream");
                break;
            }
            case Hostility::huge: {
                std::string body = "{\"pad\": \"";
                // The wrapping takes 11 bytes, so a size of 100 gets 89 letters; below 11 the body
                // is still 11 bytes.
                body.append(rule->size > 11 ? rule->size - 11 : 0, 'x');
                body += "\"}";
                res.set_content(body, "application/octet-stream");
                break;
            }
            case Hostility::endless:
                endless(res, "{\"pad\": \"", std::string(CHUNK, 'x'), std::chrono::milliseconds(0));
                break;
            case Hostility::trickle:
                endless(res, "{", "x", std::chrono::milliseconds(rule->interval_ms));
                break;
            case Hostility::gzip_bomb:
                // The body was compressed when the rule was added. The header is what tells the
                // client to inflate it.
                res.set_content(bomb, "application/octet-stream");
                res.set_header("Content-Encoding", "gzip");
                break;
            case Hostility::cycling_token:
                // A request without a token gets "A", "A" gets "B" and "B" gets "A", so a client
                // that follows the tokens never reaches a last page.
                res.set_content(nlohmann::json{{"items", nlohmann::json::array()},
                                               {"nextPageToken", token == "A" ? "B" : "A"}}
                                    .dump(),
                                "application/octet-stream");
                break;
            case Hostility::growing_token:
                // The first page gives "x", the next "xx" and so on. No token repeats, so looking
                // for one already seen does not end the walk.
                res.set_content(nlohmann::json{{"items", nlohmann::json::array()},
                                               {"nextPageToken", token + "x"}}
                                    .dump(),
                                "application/octet-stream");
                break;
            case Hostility::extra_name: {
                httplib::Result up = forward(req);
                if (!up || up->status != 200) {
                    res.status = 502;
                    return;
                }
                nlohmann::json page = nlohmann::json::parse(up->body);
                // If the page has no "items", indexing creates a null and push_back turns it into
                // an array, so an empty listing also gains the item.
                page["items"].push_back({{"name", rule->text}});
                res.set_content(page.dump(), "application/octet-stream");
                break;
            }
            case Hostility::bytes:
                res.set_content(rule->text, "application/octet-stream");
                break;
            case Hostility::interim_padding:
                interim_padding(res, rule->size, std::chrono::milliseconds(rule->interval_ms));
                break;
        }
    }
};

HostileServer::HostileServer(std::string upstream_base_url) : state_(std::make_unique<State>()) {
    state_->upstream = std::move(upstream_base_url);
    // The handlers keep this raw pointer. It stays valid because the State lives on the heap and
    // the destructor joins the server thread before releasing it.
    State* s = state_.get();
    s->server.Get(
        ".*", [s](const httplib::Request& req, httplib::Response& res) { s->answer(req, res); });
    // The identity service's requests are POSTs; only their rules answer them.
    s->server.Post(
        ".*", [s](const httplib::Request& req, httplib::Response& res) { s->answer(req, res); });
    // An endless reply occupies its worker for as long as it runs, so several workers are needed
    // for other requests to be served meanwhile.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Binding comes before the thread starts, so the port is known and a failure can be thrown
    // while there is no thread to join.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) throw std::runtime_error("the hostile server cannot bind a port");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HostileServer::~HostileServer() {
    // The flag must be set first: providers in the middle of a reply see it and return, which lets
    // the join below finish.
    state_->stopping = true;
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

void HostileServer::add(HostileRule rule) {
    // Compressing a large body takes time, so it is done before the lock is taken. Other kinds
    // store an empty string, which keeps the two vectors in step.
    std::string bomb = rule.kind == Hostility::gzip_bomb ? gzip_bomb(rule.size) : std::string();
    std::lock_guard lock(state_->mutex);
    state_->rules.push_back(std::move(rule));
    state_->prepared.push_back(std::move(bomb));
}

std::string HostileServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

std::uint64_t HostileServer::hostile_requests() const {
    return state_->hostile;
}

}  // namespace talvero::test
