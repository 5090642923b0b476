// Sign-in and renewal against the real local identity service (the emulator).
#include "account/identity.h"
#include "identity_emulator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using talvero::account::AuthError;
using namespace talvero::account;
namespace test = talvero::test;

constexpr const char* PASSWORD = "corect-horse-7";

class IdentityService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { talvero::set_deployment(test::identity_emulator_deployment()); }
    // TOKEN is shared by the whole process, and a test here gives it a clock and a renewer that
    // refer to its local variables. Both are replaced before the next test, along with the stored
    // tokens.
    void TearDown() override {
        TOKEN.reset();
        TOKEN.set_clock({});
        TOKEN.set_renewer({});
    }
};

// Gives the message of an AuthError, or a marker no row expects when the call succeeds. Other
// exceptions pass through and fail the test.
std::string auth_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const AuthError& e) {
        return e.what();
    }
    return "(no AuthError)";
}

TEST_F(IdentityService, SignInRecordComesFromTheReplyNotFromWhatWasTyped) {
    const std::string typed = "Mara.Ionescu-" + test::unique_email("Case");
    const test::EmulatorAccount account = test::create_account(typed, PASSWORD);
    // A precondition: if the stored address equalled the typed one, the checks below could not
    // tell the reply from the input.
    ASSERT_NE(account.email, typed) << "the emulator is expected to store the address lowered";

    const SessionRecord session = sign_in(typed, PASSWORD);
    EXPECT_EQ(session.email, account.email);
    EXPECT_EQ(session.uid, account.uid);
    // The uid inside the token must agree with the one in the record, since callers may read it
    // from either.
    EXPECT_EQ(_uid_din_token(session.id_token), account.uid);
    EXPECT_FALSE(session.refresh_token.empty());
}

TEST_F(IdentityService, NonAsciiAddressIsSentAndReturnedAsUtf8) {
    const std::string email = "ștefan.bălan-" + test::unique_email("utf8");
    const test::EmulatorAccount account = test::create_account(email, PASSWORD);

    const SessionRecord session = sign_in(email, PASSWORD);
    EXPECT_EQ(session.email, email);
    EXPECT_EQ(session.uid, account.uid);
}

TEST_F(IdentityService, RefusedSignInsShowTheMessageForTheServiceCode) {
    const std::string known = test::unique_email("known");
    test::create_account(known, PASSWORD);
    const std::string disabled = test::unique_email("disabled");
    // The account is created first and then disabled by uid, so its password is right and the
    // refusal comes from the disabled state alone.
    test::set_account_disabled(test::create_account(disabled, PASSWORD).uid, true);

    // The emulator answers INVALID_PASSWORD / EMAIL_NOT_FOUND (no e-mail enumeration
    // protection), and USER_DISABLED for a disabled account.
    struct Row {
        const char* what;
        std::string email;
        std::string password;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"wrong password", known, "not-the-password", "Wrong password."},
        {"unknown address", test::unique_email("nobody"), PASSWORD, "Email not found."},
        {"disabled account", disabled, PASSWORD,
         "This account has been disabled. Contact the person who set it up for you."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(auth_message([&] { sign_in(row.email, row.password); }), row.message);
    }
}

TEST_F(IdentityService, RenewalGivesATokenOfTheSameUser) {
    const test::EmulatorAccount account =
        test::create_account(test::unique_email("renew"), PASSWORD);
    const std::string renewed = refresh_id_token(account.refresh_token);
    // Compares the user, not the token text, because the service chooses the text of a new token.
    EXPECT_EQ(_uid_din_token(renewed), account.uid);
}

TEST_F(IdentityService, RefusedRenewalIsSessionExpired) {
    // The refresh token is issued while the account still works, so it is a real token that is
    // refused later.
    const test::EmulatorAccount gone = test::create_account(test::unique_email("gone"), PASSWORD);
    test::set_account_disabled(gone.uid, true);

    struct Row {
        const char* what;
        std::string refresh_token;
    };
    // The empty token is passed straight to the request function. A token state with an empty
    // refresh token does not attempt a renewal, so this case needs the direct call.
    const std::vector<Row> rows = {
        {"not a refresh token", "not-a-refresh-token"},
        {"empty token", ""},
        {"token of a disabled account", gone.refresh_token},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(auth_message([&] { refresh_id_token(row.refresh_token); }), "Session expired.");
    }
}

TEST_F(IdentityService, EightWorkersWithAnOldTokenShareOneRenewal) {
    const test::EmulatorAccount account =
        test::create_account(test::unique_email("workers"), PASSWORD);
    std::atomic<double> now{1000.0};
    // Atomic so that the count stays right even if several workers were to renew at once.
    std::atomic<int> renewals{0};
    TOKEN.set_clock([&] { return now.load(); });
    // Wraps the real request to count the calls, so the renewal still goes to the emulator.
    TOKEN.set_renewer([&](const std::string& refresh) {
        ++renewals;
        return refresh_id_token(refresh);
    });
    // The id token is not one the service issued. If the renewal failed, this text would come back
    // in the header and be recognised.
    set_token_state("stale-token", account.refresh_token);
    now = 1000.0 + TOKEN_TTL + 1;

    std::vector<std::string> seen(8);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        workers.emplace_back([&, i] { seen[i] = _auth_headers("fallback").at(0).second; });
    }
    for (std::thread& t : workers) t.join();

    EXPECT_EQ(renewals.load(), 1);
    for (const std::string& header : seen) {
        // Checked first and fatal, since a failed renewal hands out the old token, which has no
        // uid to read.
        ASSERT_NE(header, "Bearer stale-token");
        EXPECT_EQ(header, seen[0]);
        // Skips the 7 characters of "Bearer " to leave the bare token.
        EXPECT_EQ(_uid_din_token(header.substr(7)), account.uid);
    }
}

}  // namespace
