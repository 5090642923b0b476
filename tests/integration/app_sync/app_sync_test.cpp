// Application file synchronisation against the local storage service and channels
// published with the publisher tool.
#include "update/app_sync.h"

#include "common/errors.h"
#include "platform/system.h"
#include "sync_fixture.h"
#include "update_verify/portable_names.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace fs = std::filesystem;
using talvero::UpdateRejected;
using talvero::test::FileSet;
using talvero::test::read_file;
using talvero::test::sha256_hex;
using talvero::test::SyncChannel;
using talvero::test::tree;
using talvero::test::write_file;

namespace {

// Three files, at the root and in two folders; the first test's progress pairs {1, 3} to {3, 3}
// depend on that count.
const FileSet RELEASE = {
    {"main_user.py", "print('hello')\n"},
    {"lib/tools.py", "def f():\n    return 1\n"},
    {"img/logo.png", std::string(70000, '\x89')},
};

// The message of what `call` throws, and whether it was an integrity refusal.
struct Thrown {
    std::string message;
    // Stays false both for another kind of exception and when nothing was thrown, so a test that
    // expects a general error must look at the message too.
    bool rejected = false;
};
// The UpdateRejected handler stands before the general one, because the first matching handler
// wins and the flag would otherwise be lost. Something thrown that is not a std::exception passes
// straight through to the test.
Thrown thrown_by(const std::function<void()>& call) {
    try {
        call();
    } catch (const UpdateRejected& e) {
        return {e.what(), true};
    } catch (const std::exception& e) {
        return {e.what(), false};
    }
    return {"(nothing thrown)", false};
}

// Strips the trailing line ends, then takes what follows the last newline: "a\nb\n" gives "b".
// Without any newline rfind returns npos, npos + 1 wraps to 0 and the whole text comes back. The
// platform's line end must not be empty, or the loop would not finish.
std::string last_line(const std::string& text) {
    std::string t = text;
    const std::string_view end = talvero::platform::text_line_end();
    while (t.ends_with(end)) t.resize(t.size() - end.size());
    return t.substr(t.rfind('\n') + 1);
}

// GoogleTest builds a new fixture object for each TEST_F, so no published channel, installed
// folder or log carries over between tests. The table-driven tests use plain TEST and build one
// channel per row instead.
class AppSync : public ::testing::Test {
protected:
    SyncChannel ch;
};

}  // namespace

TEST_F(AppSync, FirstInstallationWritesTheSignedSetAndReturnsItsSigningTime) {
    ch.publish(RELEASE, {"--signed-at", "2026-03-01T08:00:00Z"});

    EXPECT_EQ(ch.sync(), "2026-03-01T08:00:00Z");

    EXPECT_EQ(tree(ch.layout.app_dir), RELEASE);
    EXPECT_EQ(ch.statuses,
              (std::vector<std::string>{"Getting the latest improvements…", "Almost done…"}));
    // One report per file, counting up to the total, in exactly this order.
    EXPECT_EQ(ch.progress,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

TEST_F(AppSync, SecondCallDownloadsOnlyWhatChangedAndPrunesWhatIsGone) {
    ch.publish(RELEASE);
    ch.sync();
    // The published content is unchanged, so only hashing the file on disk can reveal that this
    // one has to be fetched again.
    write_file(ch.layout.app_dir / "lib/tools.py", "edited locally\n");
    write_file(ch.layout.app_dir / "old_screen.py", "no longer published\n");
    // Unlike old_screen.py this unlisted file has to survive: pruning does not simply empty the
    // folder of everything the manifest lacks.
    write_file(ch.layout.app_dir / "user_notes.txt", "not a deliverable\n");
    // Drops the requests of the first installation; otherwise downloads() below would report those
    // as well.
    ch.svc.clear_log();

    ch.sync();

    EXPECT_EQ(ch.downloads(), std::vector<std::string>{"lib/tools.py"});
    FileSet expected = RELEASE;
    expected["user_notes.txt"] = "not a deliverable\n";
    EXPECT_EQ(tree(ch.layout.app_dir), expected);
}

// One file of a new delivery fails its digest after others have passed: the delivery
// is applied whole or not at all, so APP_DIR stays byte for byte the installed one
// (nothing replaced, added or pruned) and the staging folder is gone.
TEST_F(AppSync, AHalfTamperedDeliveryLeavesAppDirByteIdentical) {
    ch.publish(RELEASE);
    ch.sync();
    // The new delivery mixes every kind of change: two files replaced, one added, one dropped and
    // thirty small modules, so a partly applied delivery would show up in the tree comparison
    // whichever step came first.
    FileSet next = RELEASE;
    next["main_user.py"] = "print('new')\n";
    next["lib/tools.py"] = "def f():\n    return 2\n";
    next["lib/added.py"] = "x = 1\n";
    next.erase("img/logo.png");
    for (int i = 0; i < 30; ++i) next["pkg/m" + std::to_string(i) + ".py"] = std::to_string(i);
    ch.publish(next);
    // Replaces only the served bytes; the manifest still holds the signed digest of "29", the text
    // the loop gave m29.py.
    ch.svc.put("talvero-user/app/pkg/m29.py", "tampered");  // most files pass before it
    const FileSet before = tree(ch.layout.app_dir);

    const Thrown t = thrown_by([&] { ch.sync(); });

    EXPECT_TRUE(t.rejected) << t.message;
    // The message names the file without its folder, m29.py rather than pkg/m29.py.
    EXPECT_TRUE(t.message.starts_with("hash invalid pentru m29.py: ")) << t.message;
    EXPECT_EQ(tree(ch.layout.app_dir), before);
    fs::path staging = ch.layout.app_dir;
    // += extends the last path component without a separator, giving a sibling of the application
    // folder; /= would point inside it and the check would look in the wrong place.
    staging += ".staging";
    EXPECT_FALSE(fs::exists(staging));

    // The same text as std::to_string(29), so the digest matches again and the next call shows
    // that the failed one left nothing behind that blocks a retry.
    ch.svc.put("talvero-user/app/pkg/m29.py", "29");  // served as signed again
    ch.sync();
    EXPECT_EQ(tree(ch.layout.app_dir), next);
    EXPECT_FALSE(fs::exists(staging));
}

TEST(AppSyncCases, ManifestDecisionsInTheirOrderWithTheirSecurityLogLines) {
    const auto drop_manifest = [](SyncChannel& c) {
        fs::remove(c.svc.root() / SyncChannel::CHANNEL / "app_manifest.json");
    };
    // Swaps in a well-formed digest and leaves the signatures as they were, so the refusal comes
    // from the signature and not from the shape of the value.
    const auto forge_file_map = [](SyncChannel& c) {
        const fs::path m = c.svc.root() / SyncChannel::CHANNEL / "app_manifest.json";
        auto j = nlohmann::ordered_json::parse(read_file(m));
        j["files"]["main_user.py"] = sha256_hex("something else");
        write_file(m, j.dump());
    };
    // Leaves the file map intact and changes only the time. A date far in the future would pass a
    // downgrade test, so only the signature check can stop it.
    const auto forge_signed_at = [](SyncChannel& c) {
        const fs::path m = c.svc.root() / SyncChannel::CHANNEL / "app_manifest.json";
        auto j = nlohmann::ordered_json::parse(read_file(m));
        j["signed_at"] = "2099-01-01T00:00:00Z";
        write_file(m, j.dump());
    };
    // A row either refuses or goes through. A refusing row needs both refusal and log_line, a
    // passing one needs result, since a null pointer there would end up in a string operation or
    // comparison.
    const struct {
        const char* name;
        std::vector<std::string> publish_args;
        const char* installed_signed_at;  // nullptr: no installed record
        std::function<void(SyncChannel&)> tamper;
        const char* refusal;   // nullptr: the sync goes through
        const char* log_line;  // the last security-log line, after "bootstrapper: "
        // What sync() returns when the row goes through. It is empty when the delivery has no
        // signature over its time, even though the manifest was published with a 2020 date.
        const char* result;
    } cases[] = {
        {"missing manifest",
         {},
         nullptr,
         drop_manifest,
         "Manifestul semnat lipsește de pe server.",
         "manifest semnat LIPSĂ pe talvero-user — update refuzat",
         nullptr},
        {"forged file map",
         {},
         nullptr,
         forge_file_map,
         "Semnătura manifestului de update este invalidă.",
         "manifest cu semnătură INVALIDĂ pe talvero-user — update refuzat",
         nullptr},
        {"forged delivery time",
         {},
         nullptr,
         forge_signed_at,
         "Semnătura manifestului de update este invalidă.",
         "manifest cu semnătură INVALIDĂ pe talvero-user — update refuzat",
         nullptr},
        {"downgrade",
         {"--signed-at", "2026-03-01T08:00:00Z"},
         "2026-03-02T07:00:00Z",
         nullptr,
         "Versiunea de pe server este mai veche decât cea instalată. Instalarea a fost oprită.",
         "RETROGRADARE refuzată pe talvero-user: livrarea propusă e semnată 2026-03-01T08:00:00Z, "
         "cea instalată 2026-03-02T07:00:00Z",
         nullptr},
        {"signed in the same second",
         {"--signed-at", "2026-03-02T07:00:00Z"},
         "2026-03-02T07:00:00Z",
         nullptr,
         nullptr,
         nullptr,
         "2026-03-02T07:00:00Z"},
        {"signed later",
         {"--signed-at", "2026-03-03T07:00:00Z"},
         "2026-03-02T07:00:00Z",
         nullptr,
         nullptr,
         nullptr,
         "2026-03-03T07:00:00Z"},
        // An older delivery with its meta_signature stripped cannot prove its time.
        {"no delivery identity while the installed one is signed",
         {"--no-meta-signature", "--no-delivery-signature", "--signed-at", "2020-01-01T00:00:00Z"},
         "2026-03-02T07:00:00Z",
         nullptr,
         "Versiunea de pe server nu are semnătură de versiune, deși cea instalată are (posibil "
         "downgrade). Instalarea a fost oprită.",
         "RETROGRADARE posibilă refuzată pe talvero-user: livrarea propusă nu are semnătură de "
         "versiune, cea instalată e semnată 2026-03-02T07:00:00Z",
         nullptr},
        {"no delivery identity, no installed signing time: no downgrade test",
         {"--no-meta-signature", "--no-delivery-signature", "--signed-at", "2020-01-01T00:00:00Z"},
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         ""},
        {"no delivery identity, installed signing time blank",
         {"--no-meta-signature", "--no-delivery-signature", "--signed-at", "2020-01-01T00:00:00Z"},
         " ",
         nullptr,
         nullptr,
         nullptr,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new channel per row keeps the installed record, the security log and the application
        // folder of one case out of the next.
        SyncChannel fresh;
        fresh.publish(RELEASE, c.publish_args);
        if (c.installed_signed_at) fresh.set_installed_signed_at(c.installed_signed_at);
        // Has to follow publish, because the tampering edits or removes the manifest that publish
        // wrote. A nullptr in the table becomes an empty std::function, which tests false here.
        if (c.tamper) c.tamper(fresh);

        if (!c.refusal) {
            EXPECT_EQ(fresh.sync(), c.result);
            EXPECT_EQ(tree(fresh.layout.app_dir), RELEASE);
            continue;
        }
        const Thrown t = thrown_by([&] { fresh.sync(); });
        EXPECT_TRUE(t.rejected);
        EXPECT_EQ(t.message, c.refusal);
        // The first 22 characters of the log line are left out of the comparison. On a shorter
        // line substr throws std::out_of_range, which fails the test.
        EXPECT_EQ(last_line(fresh.security_log()).substr(22),
                  std::string("bootstrapper: ") + c.log_line);
        EXPECT_FALSE(fs::exists(fresh.layout.app_dir));  // no file written, no folder made
        EXPECT_TRUE(fresh.downloads().empty());
    }
}

TEST(AppSyncCases, AnEmptyOrRefusedListingIsAGeneralError) {
    const struct {
        const char* name;
        std::function<void(SyncChannel&)> arrange;
    } cases[] = {
        {"no objects under app/",
         [](SyncChannel& c) { fs::remove_all(c.svc.root() / SyncChannel::CHANNEL / "app"); }},
        {"listing refused",
         [](SyncChannel& c) {
             // Only the listing request is answered with 403; the manifest is still served and
             // passes its checks, so the error comes from the listing step.
             c.svc.set_fault({.target = "list:talvero-user/app/", .status = 403});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncChannel fresh;
        fresh.publish(RELEASE);
        c.arrange(fresh);
        const Thrown t = thrown_by([&] { fresh.sync(); });
        // Having no files to work with is no sign of tampering, so it must not be reported as an
        // integrity refusal.
        EXPECT_FALSE(t.rejected);
        EXPECT_EQ(
            t.message,
            "No app files found at 'talvero-user/app/' — check your connection and try again.");
        EXPECT_FALSE(fs::exists(fresh.layout.app_dir));
    }
}

TEST_F(AppSync, AListedFileWithoutASignedDigestStopsTheCallBeforePruning) {
    ch.publish(RELEASE);
    // Stored after publishing, so the listing shows it but the signed map has no entry for it.
    ch.svc.put("talvero-user/app/zz_unsigned.py", "print('not vouched for')\n");
    // A leftover that a completed sync would prune, as the second-call test shows; finding it
    // afterwards proves the call stopped earlier.
    write_file(ch.layout.app_dir / "old_screen.py", "stale\n");

    const Thrown t = thrown_by([&] { ch.sync(); });

    EXPECT_TRUE(t.rejected);
    EXPECT_EQ(t.message, "Fișierul „zz_unsigned.py” nu apare în manifestul semnat.");
    EXPECT_FALSE(fs::exists(ch.layout.app_dir / "zz_unsigned.py"));
    EXPECT_TRUE(fs::exists(ch.layout.app_dir / "old_screen.py"));
}

// The signed map is the delivery: a listing that leaves a signed file out neither
// keeps it from being delivered nor gets it pruned.
TEST_F(AppSync, ASignedFileTheListingOmitsIsFetchedByItsNameAndNeverPruned) {
    ch.publish(RELEASE);
    ch.sync();
    FileSet next = RELEASE;
    next["lib/tools.py"] = "def f():\n    return 2\n";
    ch.publish(next);
    // lib/tools.py is missing here although it is signed and has changed. The JSON library reads a
    // brace list of pairs that start with a string as an object and other lists as an array, so
    // the nesting depth matters.
    const nlohmann::ordered_json listing = {{"items",
                                             {{{"name", "talvero-user/app/main_user.py"}},
                                              {{"name", "talvero-user/app/img/logo.png"}}}}};
    ch.svc.set_fault({.target = "list:talvero-user/app/", .status = 200, .body = listing.dump()});
    ch.svc.clear_log();

    EXPECT_FALSE(ch.sync().empty());
    EXPECT_EQ(tree(ch.layout.app_dir), next);
    EXPECT_EQ(ch.downloads(), std::vector<std::string>{"lib/tools.py"});
    // The total is 3, the size of the signed map, not the 2 names in the listing.
    EXPECT_EQ(ch.progress.back(), std::make_pair(std::int64_t{3}, std::int64_t{3}));

    // One that is signed but served nowhere: the delivery cannot be made whole, and
    // nothing of it is applied.
    nlohmann::ordered_json files;
    for (const auto& [rel, content] : next) files[rel] = sha256_hex(content);
    // A changed file that is served correctly and could be fetched; the last tree comparison shows
    // it is not applied once ghost.py fails.
    files["main_user.py"] = sha256_hex("print('hello again')\n");
    files["ghost.py"] = sha256_hex("never served");
    ch.svc.put("talvero-user/app/main_user.py", "print('hello again')\n");
    ch.publish_manifest(files, "2026-03-01T08:00:00Z");

    const Thrown t = thrown_by([&] { ch.sync(); });

    EXPECT_FALSE(t.rejected) << t.message;
    // Needed because rejected is also false when the call succeeds.
    EXPECT_NE(t.message, "(nothing thrown)");
    EXPECT_EQ(tree(ch.layout.app_dir), next);
}

TEST(AppSyncCases, NamesThatWouldLeaveAppDirAreRefusedEvenWhenSigned) {
    const char* names[] = {
        "talvero-user/app/../evil.py",
        "talvero-user/app//abs_evil.py",
        "talvero-user/app/a\\..\\..\\evil.py",
        "talvero-user/app/C:/evil.py",
        "talvero-user/app/./evil.py",
        "talvero-user/app/sub/",
        "talvero-user/evil.py",  // outside the listing prefix altogether
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        SyncChannel fresh;
        fresh.publish(RELEASE);
        const std::string storage_name = name;
        // Gives the name relative to the application folder: "talvero-user/app/../evil.py" becomes
        // "../evil.py". The name outside the prefix stays whole, "talvero-user/evil.py".
        const std::string rel = storage_name.starts_with("talvero-user/app/")
                                    ? storage_name.substr(std::string("talvero-user/app/").size())
                                    : storage_name;
        nlohmann::ordered_json files = {{rel, sha256_hex("evil")}};
        // The bad name gets a digest and a valid signature, so only the name itself is left as
        // grounds for refusal.
        fresh.publish_manifest(files, "2026-03-01T08:00:00Z");
        const nlohmann::ordered_json listing = {{"items", {{{"name", storage_name}}}}};
        // The canned answer puts the name into the listing without any such object having to exist
        // in the storage.
        fresh.svc.set_fault(
            {.target = "list:talvero-user/app/", .status = 200, .body = listing.dump()});

        const Thrown t = thrown_by([&] { fresh.sync(); });

        EXPECT_TRUE(t.rejected);
        // A signed name that is no portable name makes the manifest bad before any
        // listing; the listing's own names are held to APP_DIR as well.
        EXPECT_EQ(t.message, update_verify::name_fault(rel)
                                 ? "Semnătura manifestului de update este invalidă."
                                 : "Fișierul „" + rel + "” are o cale nepermisă.");
        EXPECT_TRUE(fresh.downloads().empty());
        // Nothing but the bad manifest's security-log entry.
        FileSet written = tree(fresh.tmp / "base");
        // Erasing a missing key does nothing, so this also holds for a case that writes no log
        // entry.
        written.erase("Talvero/update_security.log");
        EXPECT_TRUE(written.empty());
    }
}

TEST(AppSyncCases, SkipTestByFullDigestTextAndUnreadableFilesDownloaded) {
    const std::string body = "payload\n";
    const std::string digest = sha256_hex(body);
    std::string upper = digest;
    // The lambda takes unsigned char because std::toupper is undefined for negative char values.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    const struct {
        const char* name;
        std::string signed_value;
        std::function<void(const fs::path& dest)> local;  // what lies at the destination first
        bool downloaded;
    } cases[] = {
        {"current, digest in capitals", upper, [&](const fs::path& p) { write_file(p, body); },
         false},
        {"current, digest cut to 32 digits", digest.substr(0, 32),
         [&](const fs::path& p) { write_file(p, body); }, true},
        {"changed", digest, [](const fs::path& p) { write_file(p, "old\n"); }, true},
        {"absent", digest, [](const fs::path&) {}, true},
#ifndef _WIN32  // Windows has no FIFO in the file system
        {"a FIFO in its place", digest,
         [](const fs::path& p) {
             // mkfifo does not create missing parent folders. Opening a FIFO for reading blocks
             // while it has no writer, so a sync that hashed it like a plain file would hang here.
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         },
         true},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncChannel fresh;
        fresh.svc.put("talvero-user/app/mod.py", body);
        fresh.publish_manifest({{"mod.py", c.signed_value}}, "2026-03-01T08:00:00Z");
        // Set up once, before the first call; the second call meets whatever the first one left
        // behind.
        c.local(fresh.layout.app_dir / "mod.py");
        for (int call = 0; call < 2; ++call) {
            fresh.svc.clear_log();
            fresh.sync();
            // The first call follows the table; the second finds the right content and should skip
            // it. A signed value cut to 32 digits cannot equal a full 64-digit digest, so that row
            // downloads both times, while the capitals row downloads in neither.
            const bool expect_download = call == 0 ? c.downloaded : c.signed_value.size() != 64;
            EXPECT_EQ(fresh.downloads().size(), expect_download ? 1u : 0u) << "call " << call;
            // For the FIFO row this shows that the special file was replaced, not written into.
            EXPECT_TRUE(fs::is_regular_file(fresh.layout.app_dir / "mod.py"));
            EXPECT_EQ(read_file(fresh.layout.app_dir / "mod.py"), body);
        }
    }
}
