// What the identity client sends, and how it reads replies and transport failures,
// against a scripted stand-in and the local storage service's transport faults.
#include "account/identity.h"
#include "hostile_server.h"
#include "scripted_identity.h"
#include "storage_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace talvero::account;
using talvero::test::ScriptedIdentity;
using talvero::test::StorageService;

// Compared with the whole message, so a change of wording in the client has to be made here too.
constexpr const char* NO_INTERNET =
    "No internet connection. Please check your network and try again.";
constexpr const char* NOT_RESPONDING = "The server is not responding. Please try again.";
// The wait passed to the calls that are expected to run into a transport fault, so these tests end
// in seconds.
constexpr std::chrono::milliseconds SHORT{1000};

// Starts from the compiled deployment on each call, so an address or certificate bundle set by an
// earlier test does not carry over. Both services share one base and are told apart by path alone.
// An empty ca_bundle leaves the compiled value in place.
void point_identity_at(const std::string& base, const std::string& ca_bundle = {}) {
    talvero::Deployment d = talvero::Deployment::compiled();
    d.identity_toolkit_url = base;
    d.secure_token_url = base;
    if (!ca_bundle.empty()) d.ca_bundle = ca_bundle;
    talvero::set_deployment(d);
}

// Turns the outcome into text a row can compare. A call that returns normally gives a marker that
// matches no expected message, and an exception of another type passes through and fails the test.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const AuthError& e) {
        return e.what();
    }
    return "(no AuthError)";
}

TEST(IdentityRequests, CarryTheBodyInOrderAndNoAuthorization) {
    ScriptedIdentity service;
    point_identity_at(service.base_url());
    service.reply(
        200, R"({"localId": "u1", "email": "ana@x.ro", "idToken": "t1", "refreshToken": "r1"})");
    // The capitals, the quote and the non-ASCII letter are there for the body check below: the
    // address must go out as typed, the quote escaped and the letter as plain UTF-8.
    sign_in("Ana@X.ro", "p\"ă");
    service.reply(200, R"({"id_token": "t2", "refresh_token": "r2", "expires_in": "3600"})");
    EXPECT_EQ(refresh_id_token("r1"), "t2");

    const auto received = service.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/v1/accounts:signInWithPassword");
    // Compared as text rather than as parsed JSON, so the order of the members and the lack of
    // spaces count as well.
    EXPECT_EQ(received[0].body,
              R"({"email":"Ana@X.ro","password":"p\"ă","returnSecureToken":true})");
    EXPECT_EQ(received[1].path, "/v1/token");
    EXPECT_EQ(received[1].body, R"({"grant_type":"refresh_token","refresh_token":"r1"})");
    for (const auto& r : received) {
        EXPECT_EQ(r.key, talvero::Deployment::compiled().api_key);
        // The first 16 characters are exactly "application/json", which leaves room for a charset
        // after it.
        EXPECT_EQ(r.content_type.substr(0, 16), "application/json");
        EXPECT_FALSE(r.has_authorization);
    }
}

TEST(IdentityReplies, SignInRefusalsAndOddReplies) {
    ScriptedIdentity service;
    point_identity_at(service.base_url());
    struct Row {
        int status;
        std::string body;
        std::string message;
    };
    // The code is matched whole and by case: TOO_MANY_ATTEMPTS_TRY_LATER has its own sentence, but
    // the same code with a suffix, or invalid_password in lower case, is shown as received. An
    // error with no usable message becomes LOGIN_FAILED. A 200 is not enough by itself: the row
    // without an email counts as incomplete.
    const std::vector<Row> rows = {
        {400, "", "LOGIN_FAILED"},
        {400, "<html>Bad Request</html>", "LOGIN_FAILED"},
        {400, R"({"error": {"code": 400}})", "LOGIN_FAILED"},
        {400, R"({"error": {"message": ""}})", "LOGIN_FAILED"},
        {400, R"({"error": "INVALID_PASSWORD"})", "LOGIN_FAILED"},
        {400, R"({"error": {"message": "INVALID_LOGIN_CREDENTIALS"}})",
         "Incorrect email or password."},
        {400, R"({"error": {"message": "TOO_MANY_ATTEMPTS_TRY_LATER"}})",
         "Too many attempts. Try later."},
        {400, R"({"error": {"message": "TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"}})",
         "TOO_MANY_ATTEMPTS_TRY_LATER : Access disabled"},
        {400, R"({"error": {"message": "invalid_password"}})", "invalid_password"},
        {403, R"({"error": {"message": "API_KEY_INVALID"}})", "API_KEY_INVALID"},
        {500, "", "LOGIN_FAILED"},
        {200, R"({"localId": "u1", "idToken": "t1", "refreshToken": "r1"})",
         "The sign-in service sent an incomplete reply. Please try again."},
        {200, "not json", "The sign-in service sent an incomplete reply. Please try again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        // The scripted reply stays in force until the next one is set, so it has to be set before
        // the call of each row.
        service.reply(row.status, row.body);
        EXPECT_EQ(failure([] { sign_in("ana@x.ro", "pw"); }), row.message);
    }
}

TEST(IdentityReplies, RenewalRefusalsAndOddReplies) {
    ScriptedIdentity service;
    point_identity_at(service.base_url());
    struct Row {
        int status;
        std::string body;
        std::string message;
    };
    // Unlike sign-in, the refusals here all give one message, whatever the status or body. A 200
    // must carry id_token; access_token does not take its place.
    const std::vector<Row> rows = {
        {400, R"({"error": {"message": "TOKEN_EXPIRED"}})", "Session expired."},
        {401, "", "Session expired."},
        {503, "", "Session expired."},
        {200, "not json", "The token service sent an incomplete reply."},
        {200, R"({"access_token": "t"})", "The token service sent an incomplete reply."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
        service.reply(row.status, row.body);
        EXPECT_EQ(failure([] { refresh_id_token("r1"); }), row.message);
    }
}

TEST(IdentityTransport, ServerThatNeverAnswersIsNotRespondingForSignInOnly) {
    StorageService::Options options;
    options.blackhole = true;
    StorageService silent(options);
    point_identity_at(silent.base_url());
    // The same silence gives two messages: sign-in tells a silent server from a missing
    // connection, while renewal reports both as no internet.
    EXPECT_EQ(failure([] { sign_in("ana@x.ro", "pw", SHORT); }), NOT_RESPONDING);
    EXPECT_EQ(failure([] { refresh_id_token("r1", SHORT); }), NO_INTERNET);
}

TEST(IdentityTransport, RefusedConnectionIsNoInternet) {
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused at once instead of timing out.
    point_identity_at("http://127.0.0.1:1");
    EXPECT_EQ(failure([] { sign_in("ana@x.ro", "pw", SHORT); }), NO_INTERNET);
    EXPECT_EQ(failure([] { refresh_id_token("r1", SHORT); }), NO_INTERNET);
}

TEST(IdentityTransport, CertificateForAnotherHostIsNoInternet) {
    StorageService::Options options;
    options.https = true;
    options.cert_names = {"identity.other.example"};
    StorageService wrong_host(options);
    // The server's own CA file is passed in so that the issuer is accepted and the host name is
    // what fails.
    point_identity_at(wrong_host.base_url(), wrong_host.ca_file().string());
    EXPECT_EQ(failure([] { sign_in("ana@x.ro", "pw", SHORT); }), NO_INTERNET);
    EXPECT_EQ(failure([] { refresh_id_token("r1", SHORT); }), NO_INTERNET);
}

TEST(TokenRenewal, EightWorkersWithAnOldTokenSendOneRenewalRequest) {
    ScriptedIdentity service;
    point_identity_at(service.base_url());
    // Slow enough that the other workers arrive while the renewal is under way.
    service.reply(200, R"({"id_token": "renewed"})", std::chrono::milliseconds(300));
    // Atomic because the clock is read from the worker threads.
    std::atomic<double> now{1000.0};
    TOKEN.set_clock([&] { return now.load(); });
    set_token_state("old", "r-old");
    // Half a second past the lifetime, so the first worker to ask finds the token due for renewal.
    now = 1000.0 + TOKEN_TTL + 0.5;

    // Sized before the threads start: each worker writes its own element and the vector does not
    // move, so no lock is needed.
    std::vector<std::string> seen(8);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        workers.emplace_back([&, i] { seen[i] = _auth_headers("fallback").at(0).second; });
    }
    for (auto& t : workers) t.join();

    // One request for eight headers shows that the workers who waited used the renewed token and
    // did not renew again.
    EXPECT_EQ(service.received().size(), 1u);
    for (const auto& header : seen) EXPECT_EQ(header, "Bearer renewed");
}

TEST(TokenRenewal, FailedRenewalGoesOutWithTheOldTokenAndIsTriedAgain) {
    ScriptedIdentity service;
    point_identity_at(service.base_url());
    // This refusal stays scripted for both of the first two calls.
    service.reply(400, R"({"error": {"message": "TOKEN_EXPIRED"}})");
    double now = 1000.0;
    TOKEN.set_clock([&] { return now; });
    set_token_state("old", "r-old");
    now += TOKEN_TTL + 1;

    EXPECT_EQ(current_token("fallback"), "old");
    EXPECT_EQ(current_token("fallback"), "old");
    // Two requests for two calls: a failure is not remembered, and the old token keeps its age, so
    // the next call tries again.
    EXPECT_EQ(service.received().size(), 2u);
    service.reply(200, R"({"id_token": "renewed"})");
    EXPECT_EQ(current_token("fallback"), "renewed");
    EXPECT_EQ(current_token("fallback"), "renewed");
    // Two refused and one accepted. The fourth call sent nothing, because the renewed token is
    // fresh at the same clock time.
    EXPECT_EQ(service.received().size(), 3u);
}

}  // namespace

namespace {

using talvero::test::HostileServer;
using talvero::test::Hostility;

// A reply that never ends, inflates without end, nests without end or trickles:
// each ends in a message, with memory near the body bound and time near four waits.
TEST(IdentityReplies, HostileRepliesEndInAMessageWithinTheBounds) {
    // The gzip size is 64 MiB, sixteen times the 4 MiB bound, so the limit has to apply to the
    // inflated bytes. The deeply nested reply must end like one that is not JSON, with a message
    // and not a crash. The trickle gives the same pair of messages as a silent server.
    const struct {
        Hostility kind;
        std::uint64_t size;
        std::string sign_in_message;
        std::string refresh_message;
    } rows[] = {
        {Hostility::endless, 0, "The sign-in service sent a reply larger than 4 MiB.",
         "The token service sent a reply larger than 4 MiB."},
        {Hostility::gzip_bomb, 64u << 20, "The sign-in service sent a reply larger than 4 MiB.",
         "The token service sent a reply larger than 4 MiB."},
        {Hostility::deep, 100000, "The sign-in service sent an incomplete reply. Please try again.",
         "The token service sent an incomplete reply."},
        {Hostility::trickle, 0, NOT_RESPONDING, NO_INTERNET},
    };
    for (const auto& row : rows) {
        HostileServer service("http://127.0.0.1:1");
        // A piece every 100 ms is well inside the 1000 ms wait, so the trickle is ended by the
        // bound on the whole exchange.
        service.add({.target = "/v1/accounts:signInWithPassword",
                     .kind = row.kind,
                     .size = row.size,
                     .interval_ms = 100});
        service.add(
            {.target = "/v1/token", .kind = row.kind, .size = row.size, .interval_ms = 100});
        point_identity_at(service.base_url());

        // Times both calls together: 2 calls of 4 waits of 1 s, plus 3 s of slack, must end in
        // under 11 s.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failure([] { sign_in("a@x.ro", "p", SHORT); }), row.sign_in_message);
        EXPECT_EQ(failure([] { refresh_id_token("r", SHORT); }), row.refresh_message);
        // Four waits each, the whole exchange; a trickle never lets one wait run out.
        EXPECT_LT(std::chrono::steady_clock::now() - start,
                  2 * 4 * SHORT + std::chrono::seconds(3));
    }
}

}  // namespace
