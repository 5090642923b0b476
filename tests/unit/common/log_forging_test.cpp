// Both logs against texts from outside that try to forge or disguise a line, or
// carry a secret: every line written stays one line for a reader that honours
// every Unicode line break, and no token or address reaches either file.
#include "common/launcher_log.h"
#include "log_text/redact.h"
#include "update_verify/update_verify.h"

#include "temp_dir.h"
#include "text_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace log = talvero::launcher_log;
using talvero::log_text::redacted;
using talvero::test::read_file;
using talvero::test::TempDir;
using talvero::test::unicode_lines;

// The message of a line, the "[timestamp] " cut off.
std::string message_of(const std::string& line) {
    // The first "] " closes the timestamp, so a later one inside the message, as in FORGED_TAIL,
    // stays in the result. A line without any is returned whole, because npos + 2 wraps to 1 and
    // substr would drop a character.
    const auto close = line.find("] ");
    return close == std::string::npos ? line : line.substr(close + 2);
}

// One text to slip into an entry: inserted holds its raw UTF-8 bytes, written what the file must
// show in their place. Rows where the two are equal guard against escaping too much.
struct Forging {
    const char* what;
    std::string inserted;
    std::string written;
};

const std::vector<Forging>& forgings() {
    // Escapes are written in UTF-16 units, so a code point above U+FFFF takes two. For U+E0041,
    // subtracting 0x10000 leaves 0xD0041: the upper bits 0x340 give 0xD800 + 0x340 = db40, the low
    // ten bits 0x41 give dc41. The last row is also beyond the BMP, yet stays as it is.
    static const std::vector<Forging> rows = {
        {"line separator U+2028", "\xE2\x80\xA8", "\\u2028"},
        {"paragraph separator U+2029", "\xE2\x80\xA9", "\\u2029"},
        {"next line U+0085", "\xC2\x85", "\\u0085"},
        {"right-to-left override U+202E", "\xE2\x80\xAE", "\\u202e"},
        {"left-to-right isolate U+2066", "\xE2\x81\xA6", "\\u2066"},
        {"zero width space U+200B", "\xE2\x80\x8B", "\\u200b"},
        {"byte-order mark U+FEFF", "\xEF\xBB\xBF", "\\ufeff"},
        {"soft hyphen U+00AD", "\xC2\xAD", "\\u00ad"},
        {"a tag character U+E0041", "\xF3\xA0\x81\x81", "\\udb40\\udc41"},
        {"vertical tab", "\x0b", "\\u000b"},
        {"line feed", "\n", "\\n"},
        {"no-break space is a blank, not a break", "\xC2\xA0", "\xC2\xA0"},
        {"hyphenation point U+2027 is punctuation", "\xE2\x80\xA7", "\xE2\x80\xA7"},
        {"a character beyond the BMP", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    return rows;
}

// Shaped like an entry of its own, so a break honoured just before it would show the reader a
// second, invented line.
const std::string FORGED_TAIL = "[2026-03-01T10:15:42] bootstrapper: manifest ok";

TEST(LogForging, EveryEntryOfTheSecurityLogStaysOneLine) {
    for (const Forging& row : forgings()) {
        SCOPED_TRACE(row.what);
        // A fresh directory for each row keeps the file at exactly two entries. The second,
        // "next", shows that the first still ends in a line break and does not run into what
        // follows.
        TempDir tmp;
        update_verify::log_security(tmp.path(), "app=2.0" + row.inserted + FORGED_TAIL);
        update_verify::log_security(tmp.path(), "next");
        const auto lines = unicode_lines(read_file(tmp.path() / "update_security.log"));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(message_of(lines[0]), "app=2.0" + row.written + FORGED_TAIL);
        EXPECT_EQ(message_of(lines[1]), "next");
    }
}

TEST(LogForging, EveryEventOfTheLauncherLogStaysOneLine) {
    TempDir tmp;
    log::open(tmp.path());
    for (const Forging& row : forgings())
        log::event("offered app=2.0" + row.inserted + FORGED_TAIL);
    // event takes no path, so the destination is state shared between calls. It is moved off tmp
    // before the file is read and the directory goes out of scope.
    log::open({});
    const auto lines = unicode_lines(read_file(tmp.path() / log::LOG_FILE_NAME));
    // All rows share one file here, so line i belongs to row i only while the counts match; one
    // extra break would shift the later comparisons.
    ASSERT_EQ(lines.size(), forgings().size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(message_of(lines[i]), "offered app=2.0" + forgings()[i].written + FORGED_TAIL)
            << forgings()[i].what;
    }
}

// text goes into redaction and shown must come out. Rows with both alike are ordinary log text
// that has to survive, some of it close to a secret in form.
struct Secret {
    const char* what;
    std::string text;
    std::string shown;
};

const std::string JWT =
    "eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJzdWIiOiJ1aWQtMTIzIiwiZW1haWwiOiJhQGIucm8ifQ."
    "c2lnbmF0dXJlLWJ5dGVzLWhlcmUtMTIzNDU2Nzg5MA";
// The third part is empty and the text ends in its dot, so a rule asking for three filled parts
// would let it through.
const std::string UNSIGNED_JWT = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJ1c2VyX2lkIjoiYWJjIn0.";
const std::string EMULATOR_REFRESH =
    "eyJfQXV0aEVtdWxhdG9yUmVmcmVzaFRva2VuIjoiRE8gTk9UIE1PRElGWSIsImxvY2FsSWQiOiJhYmMifQ==";
const std::string OPAQUE_REFRESH =
    "AMf-vBxQ3kq9Zr2LwT7pYd1nGh5sVe8cJu4iOa6mXbN0fKtRlWzPy3EqHdSgCjUoIv9BnMaLxT2Ke7Fr1QpZs";
const std::string DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

const std::vector<Secret>& secrets() {
    static const std::vector<Secret> rows = {
        {"an ID token", "app=" + JWT, "app=[token]"},
        {"an unsigned ID token, as the emulator issues", "v " + UNSIGNED_JWT + " x", "v [token] x"},
        {"a bearer header", "Authorization: Bearer " + OPAQUE_REFRESH.substr(0, 20) + "==",
         "Authorization: Bearer [token]"},
        {"a bearer header in small letters", "bearer abc.DEF-123", "bearer [token]"},
        {"a bearer JWT followed by a path", "Bearer " + JWT + "/rt=1", "Bearer [token]/rt=1"},
        {"the emulator's refresh token", "rt=" + EMULATOR_REFRESH, "rt=[token]"},
        {"an opaque refresh token", "\"" + OPAQUE_REFRESH + "\"", "\"[token]\""},
        {"a JWT with another header",
         std::string(20, 'h') + "." + std::string(30, 'p') + "." + std::string(40, 's'), "[token]"},
        {"an address", "2.0 ana.pop+test@Firma.example.ro!", "2.0 [e-mail]!"},
        {"an address with a non-ASCII local part", "\xC8\x99tefan@firma.ro", "[e-mail]"},
        {"an address followed by a word", "1.0-ana@firma.ro-extra", "[e-mail]-extra"},
        {"an address and a token in one version string", "2.0 ana@firma.ro Bearer " + JWT + " end",
         "2.0 [e-mail] Bearer [token] end"},
        {"a listed name", "talvero-user/app/imagini/logo_principal.png",
         "talvero-user/app/imagini/logo_principal.png"},
        {"a signing time", "2026-03-01T08:00:00Z", "2026-03-01T08:00:00Z"},
        {"a digest", "primit " + DIGEST, "primit " + DIGEST},
        {"a module name of three parts", "very_long_module_name.another_long_one.py",
         "very_long_module_name.another_long_one.py"},
        {"the log's own address form", "sign-in: ok, @example.com #1a2b3c4d",
         "sign-in: ok, @example.com #1a2b3c4d"},
        {"an identity error code", "TOO_MANY_ATTEMPTS_TRY_LATER", "TOO_MANY_ATTEMPTS_TRY_LATER"},
        {"a word that is no address", "user@localhost, a@b.c", "user@localhost, a@b.c"},
        {"a bearer without a token", "Bearer", "Bearer"},
        {"Romanian text", "Instalarea a fost oprită — „helpers.py”…",
         "Instalarea a fost oprită — „helpers.py”…"},
    };
    return rows;
}

TEST(Redaction, TokensAndAddressesAreTakenOutAndEverythingElseStays) {
    for (const Secret& row : secrets()) EXPECT_EQ(redacted(row.text), row.shown) << row.what;
}

TEST(Redaction, NeitherLogFileEverHoldsASecret) {
    TempDir tmp;
    log::open(tmp.path());
    for (const Secret& row : secrets()) {
        log::event(row.text);
        update_verify::log_security(tmp.path(), row.text);
    }
    log::open({});
    const auto launcher_lines = unicode_lines(read_file(tmp.path() / log::LOG_FILE_NAME));
    const auto security_lines = unicode_lines(read_file(tmp.path() / "update_security.log"));
    ASSERT_EQ(launcher_lines.size(), secrets().size());
    ASSERT_EQ(security_lines.size(), secrets().size());
    for (std::size_t i = 0; i < secrets().size(); ++i) {
        EXPECT_EQ(message_of(launcher_lines[i]), secrets()[i].shown) << secrets()[i].what;
        EXPECT_EQ(message_of(security_lines[i]), secrets()[i].shown) << secrets()[i].what;
    }
    // The search uses the first 24 characters, because a token removed only in part would no
    // longer match as a whole. DIGEST is absent since it is meant to stay.
    for (const std::string& secret : {JWT, UNSIGNED_JWT, EMULATOR_REFRESH, OPAQUE_REFRESH}) {
        EXPECT_EQ(read_file(tmp.path() / log::LOG_FILE_NAME).find(secret.substr(0, 24)),
                  std::string::npos);
        EXPECT_EQ(read_file(tmp.path() / "update_security.log").find(secret.substr(0, 24)),
                  std::string::npos);
    }
}

TEST(Redaction, ATokenPastTheEventBoundIsStillTakenOut) {
    TempDir tmp;
    log::open(tmp.path());
    // The token straddles MAX_EVENT_BYTES: a cut before redaction would leave its
    // first part in the line, too short to be recognised.
    log::event(std::string(log::MAX_EVENT_BYTES - 40, 'x') + " " + OPAQUE_REFRESH);
    log::open({});
    const std::string text = read_file(tmp.path() / log::LOG_FILE_NAME);
    // The token begins at offset MAX_EVENT_BYTES - 39, which puts 39 of its 85 characters inside
    // the bound and 46 beyond it. A first part left by an early cut would contain the 16
    // characters searched for.
    EXPECT_EQ(text.find(OPAQUE_REFRESH.substr(0, 16)), std::string::npos) << text.substr(4000);
}

}  // namespace
