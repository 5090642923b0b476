// The token state's renewal rule with an injected clock and renewal call, the
// Authorization header, and the uid read from a token.
#include "account/identity.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace talvero::account;

// A TokenState with a clock the test moves and a renewal call it scripts.
class TokenRule : public ::testing::Test {
protected:
    // Both callbacks read the fixture's fields when called, so a test moves time by changing now.
    // The renewer records the refresh token before it may throw, so failed attempts count too. It
    // names its result after that count, and fail_next makes just one call fail.
    void SetUp() override {
        state.set_clock([this] { return now; });
        state.set_renewer([this](const std::string& refresh) {
            renewals.push_back(refresh);
            if (fail_next) {
                fail_next = false;
                throw AuthError("No internet connection. Please check your network and try again.");
            }
            return "renewed-" + std::to_string(renewals.size());
        });
    }

    TokenState state;
    double now = 5000.0;
    bool fail_next = false;
    std::vector<std::string> renewals;
};

TEST_F(TokenRule, RenewsOnlyWhenStrictlyOlderThanTheLifetime) {
    struct Row {
        double age;
        bool renews;
    };
    // The edge lies at 2700 s: a token exactly that old is still used, and one a millisecond older
    // is renewed.
    const std::vector<Row> rows = {
        {0, false}, {2699.999, false}, {2700.0, false}, {2700.001, true}, {1e9, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.age);
        // Cleared for each row, so the count is 0 or 1 and a renewed token is named renewed-1
        // again.
        renewals.clear();
        // The clock goes back before set, because the token's age is counted from the time at
        // which it is set.
        now = 5000.0;
        state.set("id-0", "refresh-0");
        now = 5000.0 + row.age;
        const std::string token = state.current("fallback");
        EXPECT_EQ(renewals.size(), row.renews ? 1u : 0u);
        EXPECT_EQ(token, row.renews ? "renewed-1" : "id-0");
        if (row.renews) {
            EXPECT_EQ(renewals[0], "refresh-0");
        }
    }
}

TEST_F(TokenRule, RenewedTokenIsFreshFromTheRenewalTime) {
    state.set("id-0", "refresh-0");
    // The renewal happens at 8000. At 10700 the new token is exactly 2700 s old and stays; at
    // 10701 it is renewed. Were the age still counted from 5000, the second call would renew
    // already.
    now += 3000;
    EXPECT_EQ(state.current({}), "renewed-1");
    now += 2700;
    EXPECT_EQ(state.current({}), "renewed-1");
    now += 1;
    EXPECT_EQ(state.current({}), "renewed-2");
    // The renewer returns just an id token, so the same refresh token serves both renewals.
    EXPECT_EQ(renewals, (std::vector<std::string>{"refresh-0", "refresh-0"}));
}

TEST_F(TokenRule, EmptyRefreshTokenNeverRenews) {
    state.set("id-0", "");
    now += 1e9;
    // An old token is still preferred to the fallback when it cannot be renewed.
    EXPECT_EQ(state.current("fallback"), "id-0");
    EXPECT_TRUE(renewals.empty());
}

TEST_F(TokenRule, EmptyStateGivesTheFallbackAndSendsNothing) {
    now += 1e9;
    // The fallback is used when no token is stored, and the clock plays no part then.
    EXPECT_EQ(state.current("fallback"), "fallback");
    EXPECT_EQ(state.current({}), "");
    EXPECT_TRUE(renewals.empty());
}

TEST_F(TokenRule, FailedRenewalKeepsTheOldTokenAndTheNextCallRetries) {
    state.set("id-0", "refresh-0");
    now += 2701;
    fail_next = true;
    EXPECT_EQ(state.current({}), "id-0");
    EXPECT_EQ(renewals.size(), 1u);
    // Numbered 2 because the failed attempt was recorded as the first. The clock has not moved, so
    // no pause is imposed before the retry.
    EXPECT_EQ(state.current({}), "renewed-2");
    EXPECT_EQ(renewals.size(), 2u);
}

TEST_F(TokenRule, SignInReplacesAllThreeFields) {
    state.set("id-0", "refresh-0");
    now += 2000;
    state.set("id-1", "refresh-1");
    now += 2000;  // 4000 s after the first sign-in, 2000 s after the second
    EXPECT_EQ(state.current({}), "id-1");
    // Now 2701 s after the second sign-in, which is the one that counts, and the renewal must use
    // its refresh token.
    now += 701;
    EXPECT_EQ(state.current({}), "renewed-1");
    EXPECT_EQ(renewals, std::vector<std::string>{"refresh-1"});
}

TEST(AuthHeaders, HoldExactlyTheBearerHeaderOfTheCurrentToken) {
    // TOKEN is shared by the process, so it is emptied before the fallback check and again at the
    // end.
    TOKEN.reset();
    EXPECT_EQ(_auth_headers("given-at-sign-in"),
              (talvero::net::Headers{{"Authorization", "Bearer given-at-sign-in"}}));
    set_token_state("state-token", "");
    EXPECT_EQ(_auth_headers("given-at-sign-in"),
              (talvero::net::Headers{{"Authorization", "Bearer state-token"}}));
    EXPECT_EQ(current_token(), "state-token");
    TOKEN.reset();
}

// Packs three bytes into 24 bits and writes them as four characters of 6 bits. One byte left over
// gives two characters and two give three: "ab" becomes "YWI".
std::string base64url(const std::string& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes of 0x80 and above from being sign-extended into the other bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;  // unpadded, as in a JWT
}

std::string jwt(const std::string& payload) {
    return base64url(R"({"alg":"none"})") + "." + base64url(payload) + ".sig";
}

TEST(UidFromToken, ReadsUserIdThenSubElseNothing) {
    struct Row {
        const char* what;
        std::string token;
        std::string uid;
    };
    const std::vector<Row> rows = {
        {"user_id", jwt(R"({"user_id":"u-1","sub":"s-1"})"), "u-1"},
        {"sub when user_id is absent", jwt(R"({"sub":"s-1"})"), "s-1"},
        {"sub when user_id is empty", jwt(R"({"user_id":"","sub":"s-1"})"), "s-1"},
        {"payload needing no padding", jwt(R"({"sub":"ab"})"), "ab"},
        {"payload needing two pad characters", jwt(R"({"sub":"abc"})"), "abc"},
        {"url-safe - and _ with one pad character", jwt("{\"sub\":\"?\?>>\"}"), "?\?>>"},
        {"a number is written as text", jwt(R"({"user_id":12345})"), "12345"},
        {"neither member", jwt(R"({"email":"a@b.c"})"), ""},
        {"no dot", "eyJzdWIiOiJzLTEifQ", ""},
        {"payload not base64url", "head.e30*.sig", ""},
        {"payload outside ASCII", "head.eyJzdWIiOiJzLTEif\xc8\x98.sig", ""},
        {"payload not JSON", "head." + base64url("not json") + ".sig", ""},
        {"payload JSON but not an object", "head." + base64url(R"(["u-1"])") + ".sig", ""},
        {"a length that cannot decode", "head.abcde.sig", ""},
        {"empty token", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(_uid_din_token(row.token), row.uid);
    }
}

}  // namespace
