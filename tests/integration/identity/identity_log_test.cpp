// An identity error code is a server's text: the sign-in screen shows it without
// the secrets it may carry, and the launcher log keeps it as one line without them.
#include "account/identity.h"
#include "common/deployment.h"
#include "common/launcher_log.h"
#include "scripted_identity.h"
#include "temp_dir.h"
#include "text_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvero::test::unicode_lines;
namespace log = talvero::launcher_log;
using talvero::test::ScriptedIdentity;

// Three base64url parts joined by dots. The first two start with eyJ, the text the last check
// searches for in the log.
const std::string JWT =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJzdWIiOiJ1aWQtMTIzIiwiZW1haWwiOiJhQGIucm8ifQ."
    "c2lnbmF0dXJlLWJ5dGVzLWhlcmUtMTIzNDU2Nzg5MA";

TEST(IdentityErrorCode, ShownAndLoggedWithoutSecretsAndLoggedAsOneLine) {
    talvero::test::TempDir tmp;
    ScriptedIdentity service;
    talvero::Deployment d = talvero::Deployment::compiled();
    d.identity_toolkit_url = service.base_url();
    d.secure_token_url = service.base_url();
    talvero::set_deployment(d);

    // Mixes what a hostile or careless reply could hold: U+2028 and U+0085, which end a line in
    // Unicode, a bracketed time that would look like a new log entry, the U+202E direction mark,
    // an address and a token. The literal is cut after \x85 because a hex escape takes in the hex
    // digits that follow, so the "a" of "ana" would become part of it.
    const std::string code = "USER_DISABLED\xE2\x80\xA8[2026-03-01T10:15:42] sign-in: ok\xC2\x85" +
                             std::string("ana.pop@firma.ro \xE2\x80\xAEtoken ") + JWT;
    nlohmann::json body = {{"error", {{"code", 400}, {"message", code}}}};
    service.reply(400, body.dump());

    log::open(tmp.path());
    std::string shown;
    try {
        talvero::account::sign_in("ana.pop@firma.ro", "pw");
    } catch (const talvero::account::AuthError& e) {
        shown = e.what();
    }
    log::open({});

    // The shown text keeps the separators as raw bytes; just the address and the token are
    // replaced.
    EXPECT_EQ(shown, "USER_DISABLED\xE2\x80\xA8[2026-03-01T10:15:42] sign-in: ok\xC2\x85" +
                         std::string("[e-mail] \xE2\x80\xAEtoken [token]"));
    const std::string text = talvero::test::read_file(tmp.path() / log::LOG_FILE_NAME);
    // Two events, the exchange and the outcome: a line each.
    const auto lines = unicode_lines(text);
    // Stops here on a wrong count, since the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_NE(lines[0].find("POST "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("sign-in: failed, @firma.ro #"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find(": USER_DISABLED\\u2028[2026-03-01T10:15:42] sign-in: ok\\u0085"
                            "[e-mail] \\u202etoken [token]"),
              std::string::npos)
        << lines[1];
    EXPECT_EQ(text.find("ana.pop"), std::string::npos);
    EXPECT_EQ(text.find("eyJ"), std::string::npos);
}

}  // namespace
