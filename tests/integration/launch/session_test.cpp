// session.json's two forms and the application's environment.
#include "account/session.h"
#include "runtime_standin.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;

// {"user_id":"uid-7"} as the payload of an unsigned ID token.
constexpr const char* ID_TOKEN = "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoidWlkLTcifQ.c2ln";
// "ană.ș@exemplu.ro" in UTF-8, and as the launcher's JSON form writes it.
constexpr const char* EMAIL = "an\xc4\x83.\xc8\x99@exemplu.ro";
// The bytes C4 83 are U+0103 and C8 99 are U+0219; each pair becomes a six-character escape, which
// keeps the file ASCII. The doubled backslashes are C++ spelling, the text holds single ones.
constexpr const char* EMAIL_JSON = "an\\u0103.\\u0219@exemplu.ro";

// Files created by the code under test would be 0644 under this umask unless
// they are created private.
class SessionFile : public ::testing::Test {
protected:
    // Fixed so that the mode checks do not depend on the inherited umask: 0666 without 022 is
    // 0644, so a 0600 must come from the code under test. The umask is process-wide, hence the
    // restore in TearDown.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }

    TempDir scratch_;
    // None of these folders exists when a test starts, so a writer has to create the whole chain,
    // including a name with a blank.
    fs::path data_dir_ = scratch_ / "Roaming profile" / "deep" / "Talvero";
    fs::path file_ = data_dir_ / "session.json";

private:
    mode_t old_umask_ = 0;
};

TEST_F(SessionFile, SignInFormIsOneAsciiLineCreatedPrivateWithItsFolder) {
    account::write_signin_session(data_dir_, "uid-7", EMAIL, "rt-secret");
    // Compared as exact text: key order, the blank after each colon and comma, the empty photo_url
    // and the missing final newline all belong to the form.
    EXPECT_EQ(read_file(file_), std::string("{\"uid\": \"uid-7\", \"email\": \"") + EMAIL_JSON +
                                    "\", \"refresh_token\": \"rt-secret\", \"photo_url\": \"\"}");
    EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(SessionFile, SignInFormReplacesAnExistingFileAndNarrowsItsMode) {
    // The old text has 69 characters and the new one 66, so a write that did not truncate would
    // leave three stale characters at the end.
    put_file(file_,
             "{\"uid\": \"someone-else\", \"email\": \"a-much-longer-address@example.com\"}");
    // Opening an existing file does not change its mode, so a mode passed only at creation would
    // leave 0644 here.
    fs::permissions(file_, fs::perms(0644));
    account::write_signin_session(data_dir_, "", "", "rt-2");
    EXPECT_EQ(read_file(file_),
              R"({"uid": "", "email": "", "refresh_token": "rt-2", "photo_url": ""})");
    EXPECT_EQ(mode_of(file_), 0600u);
}

// The launch form has no uid key, unlike the sign-in form. A file that is already there wins,
// whatever it holds.
TEST_F(SessionFile, LaunchFormOnlyWithATokenAndNeverOverAnExistingFile) {
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        const char* refresh_token;
        std::optional<std::string> expected;  // nullopt: no file afterwards
        // Compared only when a file is expected, so the 0 in the row without a token is not used.
        unsigned mode;
    };
    const Case cases[] = {
        {"token, no file", std::nullopt, "rt-3",
         std::string("{\"email\": \"") + EMAIL_JSON +
             "\", \"refresh_token\": \"rt-3\", \"photo_url\": \"\"}",
         0600},
        {"no token", std::nullopt, "", std::nullopt, 0},
        {"file from an older sign-in", std::string("older"), "rt-3", std::string("older"), 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the folder, so in the two rows without an existing file the
        // directory found afterwards was created by the call.
        fs::remove_all(scratch_ / "Roaming profile");
        if (c.existing) {
            put_file(file_, *c.existing);
            fs::permissions(file_, fs::perms(0644));
        }
        account::write_launch_session(data_dir_, EMAIL, c.refresh_token);
        EXPECT_TRUE(fs::is_directory(data_dir_)) << "DATA_DIR is created either way";
        if (!c.expected) {
            EXPECT_FALSE(fs::exists(file_));
            continue;
        }
        EXPECT_EQ(read_file(file_), *c.expected);
        // The last row keeps 0644 as well as its text: an existing file is not even narrowed.
        EXPECT_EQ(mode_of(file_), c.mode);
    }
}

TEST_F(SessionFile, WritersSwallowEveryFailure) {
    // A regular file where DATA_DIR's parent should be, and a folder where the
    // session file should be.
    put_file(scratch_ / "blocked", "");
    fs::create_directories(file_);
    const fs::path targets[] = {scratch_ / "blocked" / "Talvero", data_dir_};
    for (const fs::path& dir : targets) {
        SCOPED_TRACE(dir.string());
        // An exception from either writer would end the test as a failure, so simply getting
        // through the loop is the main check. The lines after it show that the obstacles are still
        // in place.
        account::write_signin_session(dir, "u", "e", "rt");
        account::write_launch_session(dir, "e", "rt");
    }
    EXPECT_FALSE(fs::exists(scratch_ / "blocked" / "Talvero"));
    EXPECT_TRUE(fs::is_directory(file_));
}

// Matches the name together with its "=", so PATH does not match a longer name that begins with
// it. A duplicate fails the test, because a reader of the environment could pick up either value.
// For "PATH=/bin" the value starts at 4 + 1 = 5.
std::optional<std::string> variable(const std::vector<std::string>& env, const std::string& name) {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& e : env) {
        if (e.starts_with(name + "=")) {
            found = e.substr(name.size() + 1);
            ++count;
        }
    }
    EXPECT_LE(count, 1) << name << " appears more than once";
    return found;
}

TEST(ApplicationEnvironment, AddsTheDataDirAlwaysAndTheSessionOnlyWithARefreshToken) {
    // Both variables that the function sets are already here with old values, so the cases show
    // whether they are replaced or passed on.
    const std::vector<std::string> base{"PATH=/usr/bin:/bin", "TALVERO_DATA_DIR=/stale",
                                        "TALVERO_SESSION=inherited", "LANG=ro_RO.UTF-8"};
    struct Case {
        const char* name;
        const char* id_token;
        const char* refresh_token;
        const char* uid;
        const char* session;  // the expected TALVERO_SESSION
    };
    // An empty refresh token leaves TALVERO_SESSION as inherited, even with a good ID token.
    // Otherwise a given uid comes before the token's, and an undecodable token gives an empty uid,
    // not an error. This value has no photo_url, unlike the file forms.
    const Case cases[] = {
        {"no refresh token: the inherited variable passes", ID_TOKEN, "", "", "inherited"},
        {"uid read from the ID token", ID_TOKEN, "rt", "",
         "{\"uid\": \"uid-7\", \"email\": \"an\\u0103.\\u0219@exemplu.ro\", \"refresh_token\": "
         "\"rt\"}"},
        {"uid given wins", ID_TOKEN, "rt", "given",
         "{\"uid\": \"given\", \"email\": \"an\\u0103.\\u0219@exemplu.ro\", \"refresh_token\": "
         "\"rt\"}"},
        {"unreadable ID token", "not-a-token", "rt", "",
         "{\"uid\": \"\", \"email\": \"an\\u0103.\\u0219@exemplu.ro\", \"refresh_token\": \"rt\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto env = account::application_environment(base, "/home/u/Talvero", c.id_token,
                                                          c.refresh_token, EMAIL, c.uid);
        EXPECT_EQ(variable(env, "TALVERO_DATA_DIR"), "/home/u/Talvero");
        EXPECT_EQ(variable(env, "TALVERO_SESSION"), c.session);
        EXPECT_EQ(variable(env, "PATH"), "/usr/bin:/bin");
        EXPECT_EQ(variable(env, "LANG"), "ro_RO.UTF-8");
        // Four entries in and four out: both variables were replaced in place of being appended.
        EXPECT_EQ(env.size(), base.size());
        // Safe to dereference because base already carries the variable. The email goes in as
        // UTF-8, and its bytes above 0x7F would fail the range check whether char is signed or
        // not.
        const std::string value = *variable(env, "TALVERO_SESSION");
        EXPECT_TRUE(
            std::all_of(value.begin(), value.end(), [](char ch) { return ch > 0 && ch < 0x7f; }));
    }
    // With nothing inherited and no refresh token the session variable stays absent, not empty,
    // while the data folder is still added.
    const auto fresh = account::application_environment({"PATH=/bin"}, "/d", ID_TOKEN, "", "", "");
    EXPECT_EQ(variable(fresh, "TALVERO_SESSION"), std::nullopt);
    EXPECT_EQ(variable(fresh, "TALVERO_DATA_DIR"), "/d");
}

}  // namespace
}  // namespace talvero::test
