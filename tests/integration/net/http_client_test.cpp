/*
 * Exercises the HTTP client over real loopback sockets, against a storage service that can inject
 * faults and a small httplib server that echoes and redirects. The client takes its trusted CA
 * from a process-wide deployment, so a test sets one before its first request and overwrites what
 * an earlier test left. A reply of whatever status comes back as a Response, while a failed
 * transfer arrives as a TransportError that the tests compare by kind. Connections are pooled
 * across requests, so the reuse tests count them at a service of their own.
 */
#include "net/http_client.h"

#include "common/deployment.h"
#include "storage_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using talvero::net::Headers;
using talvero::net::Response;
using talvero::net::TransportError;
using talvero::test::Fault;
using talvero::test::StorageService;
using Kind = TransportError::Kind;

std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Text that gzip shrinks a lot, so a coded body is visibly different.
std::string compressible(std::size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(s.size()) + " of a compressible object\n";
    s.resize(n);
    return s;
}

Headers bearer(const StorageService& svc) {
    return {{"Authorization", "Bearer " + svc.id_token()}};
}

// Catches the TransportError of a call and returns its kind.
template <class F>
std::optional<Kind> transport_kind(F&& call) {
    try {
        call();
    } catch (const TransportError& e) {
        return e.kind();
    }
    // An empty result means the call returned normally, which never equals a Kind, so a missing
    // failure fails the expectation. Exceptions of other types are not caught above and reach the
    // test itself.
    return std::nullopt;
}

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { talvero::set_deployment(svc.deployment()); }
    StorageService svc;
};

TEST_F(HttpClient, StatusesBelowAndAbove400BothComeBackAsResponses) {
    svc.put("talvero-user/version.json", R"({"app_version": "1.0"})");
    svc.set_fault({.target = "talvero-user/broken.json", .status = 503});
    struct Case {
        std::string name;
        bool with_bearer;
        long status;
        std::string body;
    } cases[] = {
        {"talvero-user/version.json", true, 200, R"({"app_version": "1.0"})"},
        {"talvero-user/missing.json", true, 404,
         R"({"error":{"code":404,"message":"Not Found."}})"},
        {"talvero-user/version.json", false, 401,
         R"({"error":{"code":401,"message":"Unauthorized."}})"},
        {"talvero-user/broken.json", true, 503,
         R"({"error":{"code":503,"message":"Internal error."}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + (c.with_bearer ? " with bearer" : " without bearer"));
        const Response r =
            talvero::net::get(svc.object_url(c.name), c.with_bearer ? bearer(svc) : Headers{}, 5s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Header names are matched without regard to letter case.
        EXPECT_THAT(r.header("CONTENT-TYPE"),
                    ::testing::Optional(::testing::HasSubstr("application/json")));
    }
}

TEST_F(HttpClient, GzipCodedBodiesReachTheCallerDecoded) {
    const std::string text = compressible(300000);
    const std::string binary = random_bytes(200000);
    svc.put("a/text.txt", text);
    svc.put("a/binary.bin", binary);
    svc.set_gzip(true);
    for (const auto& [name, content] :
         {std::pair{"a/text.txt", text}, std::pair{"a/binary.bin", binary}}) {
        SCOPED_TRACE(name);
        const Response whole = talvero::net::get(svc.object_url(name), bearer(svc), 5s);
        // The header is passed on as the service sent it although the body is already decoded, so
        // a caller must not take it as a sign that the body still needs decoding.
        EXPECT_EQ(whole.header("Content-Encoding"), "gzip");
        EXPECT_EQ(whole.body, content);

        std::string streamed;
        std::size_t largest = 0;
        const Response r = talvero::net::get_stream(
            svc.object_url(name), bearer(svc), 5s,
            [](const Response& reply) { return reply.status == 200; },
            [&](std::span<const char> chunk) {
                largest = std::max(largest, chunk.size());
                streamed.append(chunk.data(), chunk.size());
            });
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(streamed, content);
        // The limit of 64 KiB holds for decoded data: a small piece of coded text can expand to
        // far more than that and has to be handed over in several calls.
        EXPECT_LE(largest, 65536u);
    }
}

TEST_F(HttpClient, StreamDeliversReplyThenChunksOfAtMost64KiB) {
    const std::string content = random_bytes(1 << 20);
    svc.put("big.bin", content);
    std::vector<std::string> events;
    std::string streamed;
    std::size_t largest = 0;
    const Response r = talvero::net::get_stream(
        svc.object_url("big.bin"), bearer(svc), 5s,
        [&](const Response& reply) {
            events.push_back("reply " + std::to_string(reply.status) + " " +
                             reply.header("content-length").value_or("-"));
            return true;
        },
        [&](std::span<const char> chunk) {
            // back() relies on the reply callback having pushed its entry before the first chunk.
            // Repeated chunks fold into one entry: 1048576 bytes need at least 16 chunks of 65536,
            // yet events ends as "reply 200 1048576", "chunk". A reply reported twice would add an
            // entry and break the match.
            if (events.back() != "chunk") events.push_back("chunk");
            largest = std::max(largest, chunk.size());
            streamed.append(chunk.data(), chunk.size());
        });
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(events,
                ::testing::ElementsAre("reply 200 " + std::to_string(content.size()), "chunk"));
    EXPECT_EQ(streamed, content);
    EXPECT_LE(largest, 65536u);
}

TEST_F(HttpClient, RefusingTheReplyStopsBeforeTheBody) {
    svc.put("big.bin", random_bytes(1 << 20));
    int chunks = 0;
    const Response r = talvero::net::get_stream(
        svc.object_url("missing.bin"), bearer(svc), 5s,
        [](const Response& reply) { return reply.status < 400; },
        [&](std::span<const char>) { ++chunks; });
    // 404 < 400 is false, so the first callback refuses the reply. That is no failure: get_stream
    // returns normally with the status, and the chunk callback is not called even for the text of
    // an error reply.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(chunks, 0);
}

struct CallbackFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(HttpClient, ExceptionFromACallbackAbortsAndPropagatesUnchanged) {
    svc.put("big.bin", random_bytes(4 << 20));
    int chunks = 0;
    try {
        talvero::net::get_stream(
            svc.object_url("big.bin"), bearer(svc), 5s, [](const Response&) { return true; },
            [&](std::span<const char>) {
                // Counted before the throw, so the failing call itself is included. The 4194304
                // bytes would take 64 chunks or more, so a final count of 1 shows that no further
                // chunk follows an exception.
                ++chunks;
                throw CallbackFailure("disk full");
            });
        FAIL() << "no exception";
    } catch (const CallbackFailure& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(chunks, 1);

    chunks = 0;
    EXPECT_THROW(talvero::net::get_stream(
                     svc.object_url("big.bin"), bearer(svc), 5s,
                     [](const Response&) -> bool { throw CallbackFailure("stop"); },
                     [&](std::span<const char>) { ++chunks; }),
                 CallbackFailure);
    EXPECT_EQ(chunks, 0);

    // The thread's handle is fit for the next request.
    EXPECT_EQ(talvero::net::get(svc.object_url("big.bin"), bearer(svc), 5s).body.size(), 4u << 20);
}

TEST_F(HttpClient, BodiesCutShortOrMisannouncedAreTransportErrors) {
    svc.put("obj.bin", random_bytes(300000));
    // Three ways for a body to end early: 100000 of 300000 bytes sent, 400000 bytes announced for
    // an object of 300000, and a gzip stream cut off before its end. All count as Kind::other,
    // since the connection itself had been made.
    struct Case {
        const char* what;
        Fault fault;
    } cases[] = {
        {"connection closed mid-body", {.target = "obj.bin", .cut_after = 100000}},
        {"longer length announced", {.target = "obj.bin", .content_length = "400000"}},
        {"gzip body cut", {.target = "obj.bin", .cut_after = 50000, .gzip = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc.set_fault(c.fault);
        EXPECT_EQ(
            transport_kind([&] { talvero::net::get(svc.object_url("obj.bin"), bearer(svc), 5s); }),
            Kind::other);
        // Streaming must report the cut as well, although chunks may have been handed over by
        // then. A caller may therefore take streamed data as complete only after get_stream has
        // returned.
        EXPECT_EQ(transport_kind([&] {
                      talvero::net::get_stream(
                          svc.object_url("obj.bin"), bearer(svc), 5s,
                          [](const Response&) { return true; }, [](std::span<const char>) {});
                  }),
                  Kind::other);
    }

    // A Content-Length that is no number reaches the caller as received (the
    // body itself comes chunked); judging it is the caller's business.
    svc.set_fault({.target = "obj.bin", .content_length = "12abc"});
    const Response r = talvero::net::get(svc.object_url("obj.bin"), bearer(svc), 5s);
    EXPECT_EQ(r.header("Content-Length"), "12abc");
    EXPECT_EQ(r.body.size(), 300000u);
}

TEST_F(HttpClient, NoDataForTheTimeoutIsATimeoutButSlowRepliesWithinItAreNot) {
    svc.put("obj.bin", random_bytes(300000));

    // Stalled after 100000 bytes; the service would hold the connection for a minute.
    svc.set_fault({.target = "obj.bin", .stall_after = 100000, .stall_ms = 60000});
    std::size_t received = 0;
    EXPECT_EQ(transport_kind([&] {
                  talvero::net::get_stream(
                      svc.object_url("obj.bin"), bearer(svc), 1s,
                      [](const Response&) { return true; },
                      [&](std::span<const char> chunk) { received += chunk.size(); });
              }),
              Kind::timeout);
    // What came before the stall must reach the callback in full. As a chunk holds at most 65536
    // bytes, 100000 take at least two calls, and the part beyond the first chunk must not be lost
    // in a buffer when the time-out strikes.
    EXPECT_EQ(received, 100000u);

    svc.set_fault({.target = "obj.bin", .delay_ms = 60000});
    EXPECT_EQ(
        transport_kind([&] { talvero::net::get(svc.object_url("obj.bin"), bearer(svc), 1s); }),
        Kind::timeout);

    // A wait shorter than the time-out is no failure.
    svc.set_fault({.target = "obj.bin", .delay_ms = 300});
    EXPECT_EQ(talvero::net::get(svc.object_url("obj.bin"), bearer(svc), 2s).status, 200);
}

// A port on 127.0.0.1 with nothing listening.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-filling leaves sin_port at 0, which asks the kernel to pick a free port when the socket
    // is bound.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // bind does not write the chosen port back into addr, so getsockname has to fetch it, and must
    // do so while the socket is still open.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpClientFailures, ConnectionFailuresAreToldApartFromTimeouts) {
    StorageService silent({.blackhole = true});
    // The certificate names localhost alone. The deployment below trusts its CA, so the request
    // through object_url can fail on the host name only, and the request through localhost at the
    // end succeeds.
    StorageService https_other_name({.https = true, .cert_names = {"localhost"}});
    StorageService https_untrusted({.https = true});
    https_other_name.put("o.txt", "x");
    https_untrusted.put("o.txt", "x");
    const auto port = [](const StorageService& s) { return std::to_string(s.port()); };

    // One deployment for every case: it trusts https_other_name's CA only, so
    // https_untrusted's certificate comes from a CA the client does not know.
    auto d = talvero::Deployment::compiled();
    d.ca_bundle = https_other_name.ca_file().string();
    talvero::set_deployment(d);

    // The kind follows what went wrong, not the phase. A refused port, a failed lookup (.invalid
    // is a reserved domain) and a rejected certificate are Kind::connect. Silence is
    // Kind::timeout, even during the TLS handshake. Plain HTTP to a TLS port does get its TCP
    // connection and fails after that, hence Kind::other.
    struct Case {
        std::string what;
        std::string url;
        Kind kind;
    } cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/", Kind::connect},
        {"name does not resolve", "http://talvero-nowhere.invalid/", Kind::connect},
        {"certificate names another host", https_other_name.object_url("o.txt"), Kind::connect},
        {"certificate from an untrusted CA", https_untrusted.object_url("o.txt"), Kind::connect},
        {"plain http to a TLS port", "http://127.0.0.1:" + port(https_untrusted) + "/",
         Kind::other},
        {"accepted, never answered", "http://127.0.0.1:" + port(silent) + "/", Kind::timeout},
        {"TLS handshake never answered", "https://127.0.0.1:" + port(silent) + "/", Kind::timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(transport_kind([&] { talvero::net::get(c.url, {}, 1s); }), c.kind);
    }

    // The same service through the name its certificate holds, with its CA trusted.
    const std::string by_name = "https://localhost:" + port(https_other_name) + "/v0/b/" +
                                https_other_name.bucket() + "/o/o.txt?alt=media";
    EXPECT_EQ(talvero::net::get(by_name, bearer(https_other_name), 5s).body, "x");
}

// The trusted CA follows the deployment from request to request, also while the
// connections a request made under another CA wait in the pool for reuse: the CA
// that is parsed once and shared by every connection (the first the process
// trusts) and one handed over as it comes (any later one) are never mixed up.
TEST(HttpClientTrust, EachRequestTrustsTheDeploymentsCaOnly) {
    StorageService a({.https = true});
    StorageService b({.https = true});
    a.put("o.txt", "from a");
    b.put("o.txt", "from b");
    const auto fetch = [](const StorageService& svc) -> std::optional<std::string> {
        try {
            return talvero::net::get(svc.object_url("o.txt"), bearer(svc), 5s).body;
        } catch (const TransportError& e) {
            // nullopt must stand for a refused certificate and nothing else, so another kind is
            // recorded as a failure here. It has to be EXPECT: the ASSERT macros return without a
            // value, which a lambda returning an optional does not allow.
            EXPECT_EQ(e.kind(), Kind::connect) << e.what();
            return std::nullopt;
        }
    };
    struct Step {
        const char* trusted;
        const StorageService& svc;
    } steps[] = {{"a", a}, {"b", b}, {"a", a}, {"b", b}};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("trusting ") + step.trusted);
        auto d = talvero::Deployment::compiled();
        d.ca_bundle = step.svc.ca_file().string();
        talvero::set_deployment(d);
        const StorageService& other = &step.svc == &a ? b : a;
        for (int i = 0; i < 2; ++i) {  // the second through the pooled connection
            EXPECT_EQ(fetch(step.svc), &step.svc == &a ? "from a" : "from b");
            // From the second step on, other is the service that was trusted one step earlier. A
            // connection to it may still be open in the pool, and using it would deliver the body
            // where the request has to be refused.
            EXPECT_EQ(fetch(other), std::nullopt);
        }
    }
}

class ConnectionReuse : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectionReuse, SequentialAndParallelRequestsShareConnections) {
    StorageService svc({.https = GetParam()});
    talvero::set_deployment(svc.deployment());
    svc.put("o.bin", random_bytes(70000));
    const Headers auth = bearer(svc);

    // Earlier tests of this process may have left connections to other ports in
    // the pool; these count only connections to this service.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(talvero::net::get(svc.object_url("o.bin"), auth, 5s).status, 200);
    EXPECT_EQ(svc.requests().size(), 3u);
    EXPECT_EQ(svc.connections(), 1u);

    // Without this the three requests above would stay in the log and the count below would be 83
    // instead of 80.
    svc.clear_log();
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (talvero::net::get(svc.object_url("o.bin"), auth, 10s).body.size() == 70000)
                    ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 80);
    EXPECT_EQ(svc.requests().size(), 80u);
    // Eight threads with at most one request each at a time need no more than eight connections;
    // ten requests per thread without reuse would make 80.
    EXPECT_LE(svc.connections(), 8u);
}

// Download workers come and go while other threads are mid-request, as in every
// update: a thread that ends takes its handle and its connections with it, and no
// other thread ever holds one of them.
TEST_P(ConnectionReuse, ThreadsThatEndWhileOthersRequestLeaveThemWhole) {
    StorageService svc({.https = GetParam()});
    talvero::set_deployment(svc.deployment());
    svc.put("o.bin", random_bytes(70000));
    const Headers auth = bearer(svc);

    std::atomic<bool> stop{false};
    std::atomic<int> steady_ok{0}, steady_bad{0};
    std::vector<std::thread> steady;
    for (int t = 0; t < 2; ++t) {
        steady.emplace_back([&] {
            while (!stop) {
                if (talvero::net::get(svc.object_url("o.bin"), auth, 10s).body.size() == 70000)
                    ++steady_ok;
                else
                    ++steady_bad;
            }
        });
    }
    std::atomic<int> ok{0};
    // Each round starts eight new threads and waits for their end, so 160 threads in all come and
    // go while the two steady ones keep requesting.
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> workers;
        for (int t = 0; t < 8; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < 3; ++i) {
                    if (talvero::net::get(svc.object_url("o.bin"), auth, 10s).body.size() == 70000)
                        ++ok;
                }
            });
        }
        for (auto& t : workers) t.join();
    }
    stop = true;
    for (auto& t : steady) t.join();
    EXPECT_EQ(ok, 20 * 8 * 3);
    // Guards the next check: steady_bad would also be 0 if the steady threads had not completed a
    // request.
    EXPECT_GT(steady_ok, 0);
    EXPECT_EQ(steady_bad, 0);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, ConnectionReuse, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// A plain server of the test's own, for what the storage service does not do:
// echo a POST and answer with a redirect.
class EchoServer {
public:
    EchoServer() {
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/target");
        });
        server_.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
            ++target_hits;
            res.set_content("followed", "text/plain");
        });
        server_.set_keep_alive_max_count(1);            // no idle connection delays stop()
        // The port is bound before the thread starts, so url() is valid as soon as the constructor
        // returns, and a request sent before the thread accepts waits in the socket's queue
        // instead of being refused.
        port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() makes listen_after_bind return, and only then can join() finish. Without the join,
    // the destructor of a still joinable std::thread would end the process.
    ~EchoServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::atomic<int> target_hits{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(HttpClientEcho, PostSendsJsonWithTheJsonContentType) {
    talvero::set_deployment(talvero::Deployment::compiled());
    EchoServer echo;
    const std::string body = R"({"email": "ana@example.com", "returnSecureToken": true})";
    const Response r = talvero::net::post_json(echo.url("/echo"), body, {{"X-Test", "1"}}, 5s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "application/json|" + body);
}

TEST(HttpClientEcho, RedirectsAreReturnedNotFollowed) {
    talvero::set_deployment(talvero::Deployment::compiled());
    EchoServer echo;
    const Response r =
        talvero::net::get(echo.url("/redirect"), {{"Authorization", "Bearer secret"}}, 5s);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/target");
    // The server counts visits to /target, so a redirect followed unseen inside the client would
    // show here.
    EXPECT_EQ(echo.target_hits, 0);
}

TEST(EncodeUrl, EscapesWhatMayNotAppearAndKeepsTheRest) {
    // A percent sign stays when two hex digits of either case follow it and becomes %25 otherwise:
    // "%2f" is kept, "%zz" turns into "%25zz" and a final "%4" into "%254". Characters beyond
    // ASCII are escaped byte by byte in UTF-8, so ă, the bytes C4 83, becomes %C4%83. Each %
    // written out is itself followed by two hex digits, which is why a second pass changes
    // nothing.
    const struct {
        std::string in, out;
    } cases[] = {
        {"https://h/o/a b.txt?alt=media", "https://h/o/a%20b.txt?alt=media"},
        {"https://h/o/%2Fkept%2f?x=%41", "https://h/o/%2Fkept%2f?x=%41"},
        {"https://h/o/ăîșț€", "https://h/o/%C4%83%C3%AE%C8%99%C8%9B%E2%82%AC"},
        {"https://h/o/\x01\x1f\x7f\t", "https://h/o/%01%1F%7F%09"},
        {"https://h/p?q=1&r=a+b;c=@:!$'()*,#frag", "https://h/p?q=1&r=a+b;c=@:!$'()*,#frag"},
        {"https://h/[v]/~_-.", "https://h/[v]/~_-."},
        {"https://h/100%/%zz/%4", "https://h/100%25/%25zz/%254"},
        {"https://h/\"<>\\^`{|}", "https://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(talvero::net::encode_url(c.in), c.out) << c.in;
        // Encoding an encoded URL changes nothing.
        EXPECT_EQ(talvero::net::encode_url(c.out), c.out) << c.out;
    }
}

}  // namespace
