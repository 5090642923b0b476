/*
 * Runs PrefsStore over a temporary JSON file and an in-memory credential store, and pins down how
 * a record is divided between them: the refresh token goes to the store, the other members are
 * merged into the file. The tests set up either side by hand, call one operation, then compare the
 * file's exact text and the store's token. Loading joins the two again, with the store's token
 * first. A file that can't be read or written shows up as missing members, not as an exception.
 */
#include "account/prefs.h"

#include "memory_credential_store.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using talvero::account::PrefsStore;
using talvero::test::read_file;
using talvero::test::write_file;

namespace {

class Prefs : public ::testing::Test {
protected:
    // The order of these members matters: file is built from tmp, and prefs from file and *store.
    // They are destroyed in reverse, so the directory outlives its users.
    talvero::test::TempDir tmp;
    fs::path file = tmp / "prefs.json";
    std::unique_ptr<talvero::platform::CredentialStore> store =
        talvero::platform::make_memory_credential_store();
    PrefsStore prefs{file, *store};
};

}  // namespace

TEST_F(Prefs, NothingStoredGivesAnEmptyRecordAndNoFile) {
    EXPECT_EQ(prefs.load_prefs(), Json::object());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(Prefs, AFileThatIsNotAJsonObjectReadsAsNoMembers) {
    // Valid JSON of the wrong kind, text that is not JSON, an object cut off midway, an empty
    // file, and a byte that is never valid UTF-8.
    const char* contents[] = {"[1, 2]",   "\"text\"",          "42", "null",
                              "not json", "{\"email\": \"a@b", "",   "{\"email\": \"\xFF\"}"};
    for (const char* text : contents) {
        SCOPED_TRACE(text);
        write_file(file, text);
        EXPECT_EQ(prefs.load_prefs(), Json::object());
        // The next write starts from no members rather than failing.
        prefs.save_prefs(Json{{"email", "a@b.ro"}});
        EXPECT_EQ(read_file(file), R"({"email": "a@b.ro"})");
    }
}

TEST_F(Prefs, RememberedSignInKeepsTheTokenOutOfTheFile) {
    // A raw string, so the doubled backslashes are JSON escapes; the loaded value has single ones.
    write_file(file, R"({"cleanup_exe": "C:\\Users\\ana\\Desktop\\Talvero.exe"})");
    prefs.save_prefs(Json{{"email", "ană@exemplu.ro"}, {"refresh_token", "rt-1"}});

    EXPECT_EQ(
        read_file(file),
        R"({"cleanup_exe": "C:\\Users\\ana\\Desktop\\Talvero.exe", "email": "an\u0103@exemplu.ro"})");
    EXPECT_EQ(store->get(), "rt-1");
    const auto record = prefs.load_prefs();
    EXPECT_EQ(record["email"], "ană@exemplu.ro");
    EXPECT_EQ(record["refresh_token"], "rt-1");
    EXPECT_EQ(record["cleanup_exe"], "C:\\Users\\ana\\Desktop\\Talvero.exe");
}

TEST_F(Prefs, SaveMergesReplacingMembersOfTheSameName) {
    write_file(file, R"({"email": "old@b.ro", "theme": {"dark": true}, "n": 1})");
    // n comes before email here but after it in the file: a replaced member keeps its old place,
    // and only extra is appended. A null is stored as a value and does not remove the member.
    prefs.save_prefs(Json{{"n", 2}, {"email", "new@b.ro"}, {"extra", nullptr}});
    EXPECT_EQ(read_file(file),
              R"({"email": "new@b.ro", "theme": {"dark": true}, "n": 2, "extra": null})");
    // Merging nothing changes nothing; an empty record does not clear the file.
    prefs.save_prefs(Json::object());
    EXPECT_EQ(read_file(file),
              R"({"email": "new@b.ro", "theme": {"dark": true}, "n": 2, "extra": null})");
}

TEST_F(Prefs, LegacyPlainTokenShowsThroughUntilARememberedSignIn) {
    write_file(file, R"({"email": "a@b.ro", "refresh_token": "legacy"})");
    // The store is still empty, so the token in the file is used.
    EXPECT_EQ(prefs.load_prefs()["refresh_token"], "legacy");

    prefs.save_prefs(Json{{"email", "a@b.ro"}, {"refresh_token", "fresh"}});
    // Saving a token also drops the plain one, so the old value can't come back if the store is
    // emptied later.
    EXPECT_EQ(read_file(file), R"({"email": "a@b.ro"})");
    EXPECT_EQ(prefs.load_prefs()["refresh_token"], "fresh");
}

TEST_F(Prefs, LegacyPlainTokenGoesWithClearLoginPrefs) {
    write_file(file, R"({"email": "a@b.ro", "refresh_token": "legacy", "cleanup_exe": "x"})");
    // A token in both places: clearing only one of them would let the other show through on the
    // next load.
    store->put("stored");
    prefs.clear_login_prefs();
    EXPECT_EQ(read_file(file), R"({"cleanup_exe": "x"})");
    EXPECT_EQ(store->get(), std::nullopt);
    EXPECT_FALSE(prefs.load_prefs().contains("refresh_token"));
}

TEST_F(Prefs, TheStoresTokenWinsOverTheFiles) {
    write_file(file, R"({"refresh_token": "legacy", "email": "a@b.ro"})");
    store->put("stored");
    const auto record = prefs.load_prefs();
    EXPECT_EQ(record["refresh_token"], "stored");
    EXPECT_EQ(record["email"], "a@b.ro");
}

TEST_F(Prefs, RemovalsKeepEveryOtherMember) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*op)(PrefsStore&);
        const char* after;
    };
    const Case cases[] = {
        {"clear without a file leaves an empty object", nullptr,
         [](PrefsStore& p) { p.clear_login_prefs(); }, "{}"},
        {"clear keeps the rest", R"({"a": 1, "email": "x", "b": [2]})",
         [](PrefsStore& p) { p.clear_login_prefs(); }, R"({"a": 1, "b": [2]})"},
        {"remove one of several", R"({"cleanup_exe": "/x", "email": "e", "k": "v"})",
         [](PrefsStore& p) { p.remove_prefs({"cleanup_exe"}); }, R"({"email": "e", "k": "v"})"},
        {"remove an absent member writes back unchanged", R"({"email": "e", "k": "v"})",
         [](PrefsStore& p) { p.remove_prefs({"cleanup_exe"}); }, R"({"email": "e", "k": "v"})"},
        {"another form is written back in the launcher's", "{\n  \"email\":\"e\"\n}\n",
         [](PrefsStore& p) { p.remove_prefs({"cleanup_exe"}); }, R"({"email": "e"})"},
        {"remove several", R"({"a": 1, "b": 2, "c": 3})",
         [](PrefsStore& p) {
             // "zz" is not in the file; an unknown name is passed over and the others are still
             // removed.
             p.remove_prefs({"a", "c", "zz"});
         },
         R"({"b": 2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the previous case's file, so a case with no `before` really starts without
        // one.
        fs::remove(file);
        if (c.before) write_file(file, c.before);
        c.op(prefs);
        EXPECT_EQ(read_file(file), c.after);
    }
}

TEST_F(Prefs, ClearForgetsTheStoredTokenEvenWithoutAFile) {
    store->put("stored");
    prefs.clear_login_prefs();
    EXPECT_EQ(store->get(), std::nullopt);
    EXPECT_EQ(prefs.load_prefs(), Json::object());
}

TEST_F(Prefs, AFileThatCannotBeWrittenIsSwallowedAndTheStoreStillServes) {
    PrefsStore unwritable(tmp / "no-such-dir" / "prefs.json", *store);
    EXPECT_NO_THROW(unwritable.save_prefs(Json{{"email", "a@b.ro"}, {"refresh_token", "rt"}}));
    // The email is lost because the file could not be written, but the token reached the store and
    // is still served.
    EXPECT_EQ(unwritable.load_prefs(), (Json{{"refresh_token", "rt"}}));
    EXPECT_NO_THROW(unwritable.remove_prefs({"email"}));
    EXPECT_NO_THROW(unwritable.clear_login_prefs());
    EXPECT_EQ(store->get(), std::nullopt);

    // A directory where the file should be: nothing is read, nothing is written.
    fs::create_directories(tmp / "dir" / "prefs.json");
    PrefsStore over_dir(tmp / "dir" / "prefs.json", *store);
    over_dir.save_prefs(Json{{"email", "a@b.ro"}});
    // Empty only because clear_login_prefs() above also emptied the store, which both PrefsStore
    // objects share.
    EXPECT_EQ(over_dir.load_prefs(), Json::object());
    EXPECT_TRUE(fs::is_directory(tmp / "dir" / "prefs.json"));
}

#ifndef _WIN32
// The Secret Service's own way to be unreachable.
TEST_F(Prefs, WithTheSystemStoreUnreachableTheTokenIsForgottenNotWritten) {
    // No session bus can be found: the system store behaves as an empty one at once.
    const std::string bus =
        std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    // Copied into strings, because a pointer from getenv may no longer hold once the variable is
    // unset.
    const std::string runtime =
        std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    // Opened after both variables are gone, so it finds no bus to talk to.
    auto system_store = talvero::platform::open_system_credential_store();
    PrefsStore p(file, *system_store);
    p.save_prefs(Json{{"email", "a@b.ro"}, {"refresh_token", "rt"}});
    const auto record = p.load_prefs();
    p.clear_login_prefs();
    // The environment is put back before the checks, so the tests that follow see it as it was
    // whatever the outcome here.
    if (!bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    if (!runtime.empty()) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    EXPECT_EQ(record, (Json{{"email", "a@b.ro"}}));
    // clear_login_prefs() still removes the email from the file when the store can't be reached.
    EXPECT_EQ(read_file(file), "{}");
}
#endif
