// The storage client against the local storage service over real sockets: object
// addresses, listings across pages, and downloads with their failure rows.
#include "storage/storage_client.h"
#include "storage/resumable_download.h"

#include "account/identity.h"
#include "common/errors.h"
#include "net/http_client.h"
#include "storage_service.h"
#include "temp_dir.h"

#include "digest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using talvero::test::sha256_hex;

namespace fs = std::filesystem;
namespace storage = talvero::storage;
using talvero::UpdateRejected;
using talvero::test::Fault;
using talvero::test::read_file;
using talvero::test::StorageService;
using talvero::test::TempDir;
using talvero::test::write_file;

// Bytes that are not all alike, so a cut or a shifted chunk shows in the digest.
std::string content(std::size_t size) {
    std::string out(size, '\0');
    // A fixed nonzero start makes every run produce the same text; from 0 the generator would stay
    // at 0 and give nothing but 'a'.
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The state is unsigned, so the remainder lies between 0 and 25 and each byte is a
        // lowercase letter.
        c = static_cast<char>('a' + x % 26);
    }
    return out;
}

class StorageClient : public ::testing::Test {
protected:
    // The client reads its deployment from process-wide state, so it is pointed at this test's own
    // service before any call. The token is kept in the fixture because the calls take it as an
    // argument.
    void SetUp() override {
        talvero::set_deployment(svc.deployment());
        talvero::account::TOKEN.reset();
        token = svc.id_token();
    }

    // Picks the listing requests out of the log, in order. A listing has its query right after
    // "/o", as in "/o?prefix=", while an object's address goes on with "/o/" and the name, so
    // downloads are not counted.
    std::vector<std::string> listing_targets() {
        std::vector<std::string> out;
        for (const auto& r : svc.requests()) {
            if (r.target.find("/o?") != std::string::npos) out.push_back(r.target);
        }
        return out;
    }

    StorageService svc;
    TempDir dir;
    std::string token;
};

// Repeats a whole string, which std::string's fill constructor cannot do: it takes a single char,
// and a letter such as "ș" is two bytes in UTF-8.
std::string repeated(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

TEST_F(StorageClient, ObjectUrlEscapesOnlySlashes) {
    EXPECT_EQ(
        storage::_storage_url("talvero-user/version.json"),
        svc.base_url() + "/v0/b/" + svc.bucket() + "/o/talvero-user%2Fversion.json?alt=media");
    // The space, the non-ASCII letter and the "#" come out unchanged; only the slash becomes %2F.
    // A wider escaping would break this exact comparison.
    EXPECT_EQ(storage::_storage_url("a b/ș#.txt"),
              svc.base_url() + "/v0/b/" + svc.bucket() + "/o/a b%2Fș#.txt?alt=media");
}

TEST_F(StorageClient, ListingFollowsEveryPageInOrder) {
    const std::vector<std::string> names = {
        "talvero-user/app/a.py", "talvero-user/app/b.py", "talvero-user/app/img/c.png",
        "talvero-user/app/img/deep/d.png", "talvero-user/app/main_user.py"};
    for (const auto& n : names) svc.put(n, "x");
    // Two neighbours that the prefix must keep out: one lies beside the app folder, the other in a
    // folder whose name merely begins the same way.
    svc.put("talvero-user/version.json", "{}");
    svc.put("talvero-user-beta/app/other.py", "x");
    // Five names at two per page need three requests, 2 + 2 + 1, so there is a first, a middle and
    // a last page.
    svc.set_page_size(2);

    EXPECT_EQ(storage::list_storage_files("talvero-user/app/", token), names);
    const auto targets = listing_targets();
    ASSERT_EQ(targets.size(), 3u);
    // In the query the prefix has its slashes escaped as well. The first request carries no page
    // token; the following one must pass on the token it was given.
    EXPECT_NE(targets[0].find("prefix=talvero-user%2Fapp%2F"), std::string::npos) << targets[0];
    EXPECT_EQ(targets[0].find("pageToken"), std::string::npos);
    EXPECT_NE(targets[1].find("&pageToken="), std::string::npos);
    // Follow-up pages need the credentials just as the first one does.
    for (const auto& r : svc.requests()) EXPECT_EQ(r.auth, "ok");
}

TEST_F(StorageClient, ListingPagesThatEndItOrFailIt) {
    svc.put("talvero-user/app/a.py", "x");
    svc.put("talvero-user/app/b.py", "x");
    // The "list:" form aims a fault at the listing of this prefix instead of at an object.
    const std::string target = "list:talvero-user/app/";
    struct Row {
        const char* what;
        std::optional<Fault> fault;
        std::size_t page_size;
        std::optional<std::vector<std::string>> names;  // nullopt: an error
    };
    // A 403 yields an empty list instead of an error, and it also discards names already
    // collected: with one name per page and after = 1, the first page succeeds and the second is
    // refused. A reply that cannot be understood is an error, so it is not mistaken for an empty
    // folder. An empty nextPageToken counts as no token, otherwise the listing would ask for
    // another page.
    const std::vector<Row> rows = {
        {"403 on the second page drops the first",
         Fault{.target = target, .status = 403, .after = 1}, 1, std::vector<std::string>{}},
        {"403 on the only page", Fault{.target = target, .status = 403}, 1000,
         std::vector<std::string>{}},
        {"a page without items",
         Fault{.target = target, .status = 200, .body = R"({"prefixes": []})"}, 1000,
         std::vector<std::string>{}},
        {"an empty nextPageToken ends it",
         Fault{.target = target,
               .status = 200,
               .body = R"({"items": [{"name": "n1"}, {"name": "n2"}], "nextPageToken": ""})"},
         1000, std::vector<std::string>{"n1", "n2"}},
        {"a page that is not JSON", Fault{.target = target, .status = 200, .body = "<html>"}, 1000,
         std::nullopt},
        {"an item without name",
         Fault{.target = target, .status = 200, .body = R"({"items": [{"bucket": "b"}]})"}, 1000,
         std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears the fault and page size of the previous row but keeps the uploaded objects, so
        // the order is reset first, then this row's settings.
        svc.reset();
        svc.set_page_size(row.page_size);
        if (row.fault) svc.set_fault(*row.fault);
        if (row.names) {
            EXPECT_EQ(storage::list_storage_files("talvero-user/app/", token), *row.names);
        } else {
            EXPECT_THROW(storage::list_storage_files("talvero-user/app/", token),
                         std::runtime_error);
        }
    }
    // With the last row's fault gone, a prefix that matches no object gives an empty list and no
    // exception.
    svc.reset();
    EXPECT_TRUE(storage::list_storage_files("nothing-here/", token).empty());
}

TEST_F(StorageClient, ListingOfAServiceThatCannotBeReachedIsAnError) {
    talvero::Deployment d = svc.deployment();
    d.storage_url = "http://127.0.0.1:1";  // nothing listens on port 1
    // Replaces the process-wide deployment; the fixture's SetUp puts the right one back for the
    // next test that uses it.
    talvero::set_deployment(d);
    EXPECT_THROW(storage::list_storage_files("talvero-user/app/", token),
                 talvero::net::TransportError);
}

TEST(DigestRule, PrefixIgnoringCaseAndNeverLongerThanTheDigest) {
    const std::string digest = sha256_hex("talvero");
    std::string upper = digest;
    // The cast matters because toupper is undefined for a negative char. The digits 0 to 9 pass
    // through unchanged.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* what;
        std::string expected;
        bool matches;
    };
    // The rows sit on both sides of each limit: 32 digits pass and 31 fail, 64 pass and 65 fail.
    // The row with "g" has 32 characters, so its length is accepted and only the check for
    // hexadecimal digits can refuse it. The row with a changed last digit shows that a full digest
    // is compared to its end.
    const std::vector<Row> rows = {
        {"all 64 digits", digest, true},
        {"uppercase", upper, true},
        {"32 leading digits", upper.substr(0, 32), true},
        // A prefix this short is found by trying files: 16 bits take about a second.
        {"31 leading digits", digest.substr(0, 31), false},
        {"16 leading digits", digest.substr(0, 16), false},
        {"4 leading digits", digest.substr(0, 4), false},
        {"32 characters, one not hexadecimal", digest.substr(0, 31) + "g", false},
        {"one differing digit at the end", digest.substr(0, 63) + (digest[63] == '0' ? "1" : "0"),
         false},
        {"65 characters", digest + "0", false},
        {"a leading part that differs", std::string(32, '0'),
         digest.starts_with(std::string(32, '0'))},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(storage::digest_matches(digest, row.expected), row.matches);
    }
}

// One progress report. The first number is the running sum of bytes so far, not the size of the
// chunk.
struct Call {
    std::int64_t done;
    std::int64_t total;
};

// One buffer through files of every size, a larger one before smaller ones: no file's
// digest may take in what an earlier file left in the buffer.
TEST(FileDigest, OneBufferThroughManyFilesGivesEachFilesOwnDigest) {
    TempDir tmp;
    const std::size_t MIB = std::size_t{1} << 20;
    // Each body has its own letter, so bytes left over from an earlier file would change the
    // digest. The empty file comes right after the largest one, when the buffer is full of old
    // data, and the sizes of 1 MiB and 1 MiB + 1 try a read that ends on a round boundary and one
    // that goes a byte past it.
    const std::vector<std::string> bodies = {
        std::string(3 * MIB + 17, 'a'),
        std::string(),
        std::string(5, 'b'),
        std::string(MIB, 'c'),
        std::string(MIB + 1, 'd'),
        std::string(100, 'e'),
    };
    std::vector<char> buffer(10, 'x');  // smaller than a block: grown first
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(bodies[i].size());
        const fs::path file = tmp.path() / ("f" + std::to_string(i));
        write_file(file, bodies[i]);
        EXPECT_EQ(storage::sha256_file(file, buffer), sha256_hex(bodies[i]));
    }
    // A missing file must throw; a digest of no bytes would make it look like an empty file.
    EXPECT_THROW(storage::sha256_file(tmp.path() / "absent", buffer), std::runtime_error);
}

TEST_F(StorageClient, DownloadStoresTheVerifiedFileAndReportsEveryChunk) {
    const std::string body = content(200000);
    svc.put("talvero-user/runtime/runtime.zip", body);
    // Neither of the two folders exists yet, so the download has to create them.
    const fs::path dest = dir / "new" / "deeper" / "runtime.zip";
    std::vector<Call> calls;
    storage::download_file(
        storage::_storage_url("talvero-user/runtime/runtime.zip"), dest, token,
        [&](std::int64_t done, std::int64_t total) {
            calls.push_back({done, total});
        },
        sha256_hex(body));
    EXPECT_EQ(read_file(dest), body);
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
    // Three full chunks hold 196608 bytes, which leaves 3392 for a fourth. Smaller reads may give
    // more reports, hence the lower bound instead of an exact count.
    ASSERT_GE(calls.size(), 4u);  // 200000 bytes in chunks of at most 65536
    std::int64_t previous = 0;
    for (const Call& c : calls) {
        EXPECT_EQ(c.total, 200000);
        // Starting from 0, each report must go up, so a chunk without bytes is not reported and no
        // count is repeated. The next check bounds each step to one chunk.
        EXPECT_GT(c.done, previous);
        EXPECT_LE(c.done - previous, 65536);
        previous = c.done;
    }
    EXPECT_EQ(previous, 200000);
    EXPECT_EQ(storage::sha256_file(dest), sha256_hex(body));
}

TEST_F(StorageClient, GzipBodyIsStoredAndHashedDecodedWithTotalZero) {
    // A run of one letter compresses very well, so the bytes sent differ greatly from the 300000
    // stored, and mixing up the two counts would show.
    const std::string body(300000, 'z');
    svc.put("talvero-user/app/big.txt", body);
    svc.set_gzip(true);
    const fs::path dest = dir / "big.txt";
    std::vector<Call> calls;
    // The expected digest is the first 32 digits of the decoded body's digest, the shortest prefix
    // the digest rule accepts. The reported total is 0 because the length of a compressed body
    // does not tell the decoded size, while done still counts decoded bytes.
    storage::download_file(
        storage::_storage_url("talvero-user/app/big.txt"), dest, token,
        [&](std::int64_t done, std::int64_t total) {
            calls.push_back({done, total});
        },
        sha256_hex(body).substr(0, 32));
    EXPECT_EQ(read_file(dest), body);
    ASSERT_FALSE(calls.empty());
    for (const Call& c : calls) EXPECT_EQ(c.total, 0);
    EXPECT_EQ(calls.back().done, 300000);
}

TEST_F(StorageClient, EmptyObjectIsStoredToo) {
    svc.put("talvero-user/app/__init__.py", "");
    const fs::path dest = dir / "__init__.py";
    // No chunk arrives for an empty body, so the file has to be created without waiting for a
    // first write. The progress argument is an empty callback.
    storage::download_file(storage::_storage_url("talvero-user/app/__init__.py"), dest, token, {},
                           sha256_hex(""));
    EXPECT_TRUE(fs::is_regular_file(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
}

// Eight downloads start with none of the three nested folders in place. Whichever thread loses the
// race to create one must take a folder that is already there as success.
TEST_F(StorageClient, ManyWorkersCreateTheSameFolderAtOnce) {
    std::vector<std::string> names;
    for (int i = 0; i < 8; ++i) {
        names.push_back("talvero-user/app/pkg/m" + std::to_string(i) + ".py");
        svc.put(names.back(), "print(" + std::to_string(i) + ")");
    }
    std::vector<std::thread> workers;
    // One slot for each worker, all made before the first thread starts: no two threads write the
    // same string and the vector never moves, so no lock is needed.
    std::vector<std::string> errors(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference and outlives the threads, which are joined below.
        workers.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the whole process, so its text is
            // stored and checked after the join.
            try {
                const std::string body = "print(" + std::to_string(i) + ")";
                storage::download_file(storage::_storage_url(names[i]),
                                       dir / "a" / "b" / "pkg" / ("m" + std::to_string(i) + ".py"),
                                       token, {}, sha256_hex(body));
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    }
    for (auto& t : workers) t.join();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(errors[i], "") << names[i];
        EXPECT_EQ(read_file(dir / "a" / "b" / "pkg" / ("m" + std::to_string(i) + ".py")),
                  "print(" + std::to_string(i) + ")");
    }
}

// Not derived from std::exception, so a handler for that type does not see it. The partial must be
// cleaned up for whatever the callback throws.
struct Interrupted {};

// The class of error a row must end with. The general case accepts std::runtime_error and whatever
// derives from it; the others ask for their specific type.
enum class Fails { general, transport, rejected, interrupted };

TEST_F(StorageClient, FailedDownloadLeavesDestAsItWasAndNoPartFile) {
    const std::string name = "talvero-user/app/main_user.py";
    const std::string body = content(150000);
    const std::string good = sha256_hex(body);
    struct Row {
        const char* what;
        std::optional<Fault> fault;
        Fails fails;
        bool folder_made;  // whether the destination folder may exist afterwards
        std::function<void(const fs::path& dest)> arrange = {};
        // Left empty, the row uses the true digest of the body, so only rows about digests fill it
        // in.
        std::string expected = {};
        std::function<void(std::int64_t, std::int64_t)> progress = {};
        std::optional<std::string> message = {};
    };
    // The rows follow the course of a download. A bad status or an unreadable Content-Length is
    // refused before anything is created on disk. Later failures happen with the folder already
    // made: the declared 999999 bytes never come from a body of 150000, and a cut or stall at
    // 70000 bytes falls after more than one 65536-byte chunk. The stall of 8000 ms is well over
    // the 1500 ms timeout passed below.
    const std::vector<Row> rows = {
        {"missing object (404)", Fault{.target = name, .status = 404}, Fails::general, false},
        {"refused (403)", Fault{.target = name, .status = 403}, Fails::general, false},
        {"server error (503)", Fault{.target = name, .status = 503}, Fails::general, false},
        {"Content-Length that is not a number", Fault{.target = name, .content_length = "12abc"},
         Fails::general, false},
        {"Content-Length longer than the body", Fault{.target = name, .content_length = "999999"},
         Fails::transport, true},
        {"connection cut mid-body", Fault{.target = name, .cut_after = 70000}, Fails::transport,
         true},
        {"stall mid-body", Fault{.target = name, .stall_after = 70000, .stall_ms = 8000},
         Fails::transport, true},
        {"digest mismatch",
         std::nullopt,
         Fails::rejected,
         true,
         {},
         std::string(64, 'A'),
         {},
         "hash invalid pentru main_user.py: așteptat AAAAAAAAAAAAAAAA…, primit " +
             good.substr(0, 16) + "…"},
        {"expected digest longer than 64", std::nullopt, Fails::rejected, true, {}, good + "0"},
        // Cut at 16 characters: 16 bytes would end inside the 8th "ș".
        {"non-ASCII expected digest",
         std::nullopt,
         Fails::rejected,
         true,
         {},
         "a" + repeated("ș", 20),
         {},
         "hash invalid pentru main_user.py: așteptat a" + repeated("ș", 15) + "…, primit " +
             good.substr(0, 16) + "…"},
#ifndef _WIN32  // a full disk by a link to /dev/full, which Windows has not
        {"the .part file cannot be written (disk full)", std::nullopt, Fails::general, true,
         [](const fs::path& dest) {
             // The folder has to exist before the link can be made in it. Writing through the link
             // then fails with a full-disk error while the real disk keeps its space.
             fs::create_directories(dest.parent_path());
             fs::create_symlink("/dev/full", dest.string() + ".part");
         }},
#endif
        {"the .part name is taken by a folder", std::nullopt, Fails::general, true,
         [](const fs::path& dest) { fs::create_directories(dest.string() + ".part/x"); }},
        {"dest cannot be replaced (a non-empty folder)", std::nullopt, Fails::general, true,
         [](const fs::path& dest) { fs::create_directories(dest / "inside"); }},
        {"progress callback interrupts",
         std::nullopt,
         Fails::interrupted,
         true,
         {},
         {},
         [](std::int64_t done, std::int64_t) {
             // A chunk is at most 65536 bytes, so the first report passes and a later one throws,
             // when part of the body has already been received.
             if (done > 65536) throw Interrupted{};
         }},
    };
    svc.put(name, body);
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The object uploaded before the loop survives the reset; only the settings of the
        // previous row go.
        svc.reset();
        if (row.fault) svc.set_fault(*row.fault);
        // A folder for each row, so what one row leaves or arranges cannot affect the next.
        const fs::path folder = dir / ("case" + std::to_string(++n));
        const fs::path dest = folder / "main_user.py";
        // Rows with an arrange function build their own starting state. Rows that fail before
        // touching the disk get no folder at all, so that its absence can be checked at the end.
        if (row.arrange) {
            row.arrange(dest);
        } else if (row.folder_made) {
            write_file(dest, "installed");  // an installed file the download must not touch
        }
        // Describes dest as absent, as a folder, or by its content, so one comparison before and
        // after covers all three. For a folder only its presence is noted, not what it holds.
        const auto snapshot = [&] {
            if (!fs::exists(dest)) return std::string("(none)");
            return fs::is_directory(dest) ? std::string("(folder)") : read_file(dest);
        };
        const std::string before = snapshot();
        const std::string expected = row.expected.empty() ? good : row.expected;
        const auto call = [&] {
            storage::download_file(storage::_storage_url(name), dest, token, row.progress, expected,
                                   std::chrono::milliseconds(1500));
        };
        switch (row.fails) {
            case Fails::general:
                EXPECT_THROW(call(), std::runtime_error);
                break;
            case Fails::transport:
                EXPECT_THROW(call(), talvero::net::TransportError);
                break;
            case Fails::rejected:
                // Caught by hand because the text of the error is compared too. An exception of
                // another type is not caught here and fails the test.
                try {
                    call();
                    ADD_FAILURE() << "no UpdateRejected";
                } catch (const UpdateRejected& e) {
                    if (row.message) {
                        EXPECT_EQ(e.what(), *row.message);
                    }
                }
                break;
            case Fails::interrupted:
                EXPECT_THROW(call(), Interrupted);
                break;
        }
        EXPECT_EQ(snapshot(), before);
        // symlink_status looks at the link itself, so a leftover link counts as a leftover
        // whatever it points to. A folder under the .part name is allowed, since one row puts it
        // there itself.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest.string() + ".part")) &&
                     !fs::is_directory(dest.string() + ".part"))
            << "a .part file was left behind";
        // These rows started without the folder, so its presence now would mean the download
        // created it before it had judged the reply.
        if (!row.folder_made) {
            EXPECT_FALSE(fs::exists(folder)) << "created on disk";
        }
    }
}

// The download into a private folder: a verified body stays in the file it was
// written to, with nothing renamed; any failure leaves no file.
TEST_F(StorageClient, DownloadInPlaceKeepsOnlyAVerifiedFile) {
    const std::string name = "talvero-user/app/pkg/helpers.py";
    const std::string body = content(150000);
    const std::string good = sha256_hex(body);
    const struct {
        const char* what;
        std::optional<Fault> fault;
        std::string expected;
        bool verified;
    } rows[] = {
        {"a verified body", std::nullopt, good, true},
        {"digest mismatch", std::nullopt, std::string(64, 'a'), false},
        {"missing object (404)", Fault{.target = name, .status = 404}, good, false},
        {"connection cut mid-body", Fault{.target = name, .cut_after = 70000}, good, false},
    };
    svc.put(name, body);
    talvero::SharedSpaceBudget budget;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        svc.reset();
        if (row.fault) svc.set_fault(*row.fault);
        // The row's text doubles as a folder name, so it must be unique and hold only characters
        // that the file system accepts.
        const fs::path folder = dir / row.what / "new" / "pkg";
        // Here the name ending in .part is the destination itself, which is why no rename is
        // needed. The separate name for kept bytes adds ".kept" to it, and NEVER_KEEP with
        // unkept_in_dest sends the body straight to dest.
        const fs::path file = folder / "helpers.py.part";
        try {
            // The shown name is what error messages use: a mismatch must speak of helpers.py, not
            // of the file's real name on disk.
            storage::download_resumable(storage::_storage_url(name),
                                        {.dest = file,
                                         .part = file.string() + ".kept",
                                         .keep_above = storage::NEVER_KEEP,
                                         .unkept_in_dest = true,
                                         .shown = "helpers.py"},
                                        token, nullptr, row.expected, &budget,
                                        std::chrono::milliseconds(1500));
            // Reached only when nothing was thrown, so a row that should fail is reported here,
            // and a row that should succeed is reported in the handler.
            EXPECT_TRUE(row.verified) << "no failure";
        } catch (const std::exception& e) {
            EXPECT_FALSE(row.verified) << e.what();
            // Only the mismatch row asks for a digest other than the true one, so this picks it
            // out; the 404 and the cut connection have other messages.
            if (row.expected != good) {
                EXPECT_TRUE(std::string(e.what()).starts_with("hash invalid pentru helpers.py: "))
                    << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(folder / "helpers.py")) << "renamed";
        if (row.verified) {
            EXPECT_EQ(read_file(file), body);
        } else {
            // Since the body is written directly to dest, a failure has to remove dest itself: a
            // partly written file there would look like a finished one.
            EXPECT_FALSE(fs::exists(file)) << "a failed download left its file";
        }
    }
}

}  // namespace
