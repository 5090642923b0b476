/*
 * Serves password sign-ins and token renewals from a local HTTP server, each after a configurable
 * delay. Both handlers draw on one serial number, so successive ID tokens differ even though the
 * uid and refresh token stay the same. The handlers run on the server's threads while the test
 * reads the counters, which are therefore atomic. The destructor stops the server and joins its
 * thread before the shared state goes away.
 */
#include "identity_standin.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvero::test {

namespace {

// Collects bits and emits a character for every six, without "=" padding. The byte "f" (01100110)
// gives 011001, "Z", then the left-over 10 filled up to 100000, "g". Old high bits may fall off
// the accumulator, as at most its low 13 bits are still in use.
std::string base64url(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(value >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += alphabet[(value << (6 - bits)) & 0x3F];
    return out;
}

// An unsigned token of the JWT shape whose payload names the uid.
std::string id_token_for(const std::string& uid, int serial) {
    // The serial number makes each payload, and so each token, different.
    const nlohmann::json payload = {{"user_id", uid}, {"sub", uid}, {"n", serial}};
    return base64url(R"({"alg":"none"})") + "." + base64url(payload.dump()) + ".standin";
}

}  // namespace

struct IdentityStandIn::Impl {
    Options options;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> sign_ins{0};
    std::atomic<int> renewals{0};
    std::atomic<int> serial{0};
};

IdentityStandIn::IdentityStandIn(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    // The handlers capture this reference to the heap object, which outlives them because the
    // destructor joins the thread.
    Impl& s = *impl_;
    s.server.Post(R"(/v1/accounts:signInWithPassword)", [&s](const httplib::Request& req,
                                                             httplib::Response& res) {
        std::this_thread::sleep_for(s.options.sign_in_delay);
        // With exceptions off, a malformed body yields a discarded value that is not an object, so
        // the e-mail becomes an empty string and the sign-in still succeeds.
        const auto body = nlohmann::json::parse(req.body, nullptr, false);
        const std::string email =
            body.is_object() && body.contains("email") && body["email"].is_string()
                ? body["email"].get<std::string>()
                : "";
        const nlohmann::json reply = {{"localId", "standin-uid"},
                                      {"email", email},
                                      {"idToken", id_token_for("standin-uid", ++s.serial)},
                                      {"refreshToken", "standin-refresh"},
                                      {"expiresIn", "3600"}};
        // Raised after the delay but before the reply is sent, so a client that has its answer
        // finds it already counted.
        ++s.sign_ins;
        res.set_content(reply.dump(), "application/json");
    });
    s.server.Post(R"(/v1/token)", [&s](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(s.options.renewal_delay);
        const nlohmann::json reply = {{"id_token", id_token_for("standin-uid", ++s.serial)},
                                      {"refresh_token", "standin-refresh"},
                                      {"expires_in", "3600"}};
        ++s.renewals;
        res.set_content(reply.dump(), "application/json");
    });
    s.server.set_keep_alive_max_count(
        1);  // one request per connection: stop() never waits on an idle one
    // Binding before the thread starts makes the port available to base_url() as soon as the
    // constructor returns.
    s.port = s.server.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) throw std::runtime_error("identity stand-in: cannot bind a port on 127.0.0.1");
    // Bound means listening: connections queue until the thread accepts them.
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
}

IdentityStandIn::~IdentityStandIn() {
    // stop() only reaches a server that has begun accepting.
    for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The wait above lasts at most 500 steps of 10 ms, about 5 s. The stop must come before the
    // join, since the thread stays in its accept loop until then.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string IdentityStandIn::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

Deployment IdentityStandIn::deployment() const {
    Deployment d = Deployment::compiled();
    // Both endpoints can share one base URL because the two handlers answer different paths.
    d.identity_toolkit_url = base_url();
    d.secure_token_url = base_url();
    return d;
}

int IdentityStandIn::sign_ins() const {
    return impl_->sign_ins.load();
}
int IdentityStandIn::renewals() const {
    return impl_->renewals.load();
}

}  // namespace talvero::test
