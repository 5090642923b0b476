// Downloads that go on where they stopped, against the local storage service over
// real sockets: what an early end keeps, what the next download asks for and takes,
// and every way the kept bytes are refused and the object fetched whole instead.
// The bytes each request cost are the service's own count in its request log.
#include "storage/resumable_download.h"

#include "account/identity.h"
#include "common/errors.h"
#include "common/json_form.h"
#include "digest.h"
#include "net/http_client.h"
#include "storage_service.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace storage = talvero::storage;
using talvero::test::Fault;
using talvero::test::read_file;
using talvero::test::sha256_hex;
using talvero::test::StorageService;
using talvero::test::TempDir;

// A 32-bit xorshift generator fills the object, one byte per step from the low 8 bits of the
// state. The same size and seed give the same bytes again, so a test can rebuild an object instead
// of storing it. The seed must not be 0: the shifts and XORs would keep the state at 0 and every
// byte would be zero.
std::string object_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

constexpr std::size_t SIZE = 3u << 20;
// Integer division drops the fraction: 3145728 * 6 / 10 gives 1887436, which leaves 1258292 bytes
// for a resumed request.
constexpr std::size_t CUT = SIZE * 6 / 10;
const std::string NAME = "talvero-user/runtime/runtime.zip";

class Resume : public ::testing::Test {
public:
    // The deployment and the account token live outside the fixture and outlast a test, so each
    // test sets them again. This also undoes a deployment that an earlier test changed.
    void SetUp() override {
        talvero::set_deployment(svc.deployment());
        talvero::account::TOKEN.reset();
        svc.put(NAME, bytes);
        target.dest = dir / "runtime.zip";
        target.part = dir / "runtime.zip.part";
    }

    // The call reads the target member, so a test changes how a download behaves by editing target
    // first. With the default progress an empty callback is passed.
    void download(std::string_view expected, const talvero::ProgressCb& progress = {}) {
        storage::download_resumable(svc.object_url(NAME), target, svc.id_token(), progress,
                                    expected);
    }

    // A first download closed by the service after CUT bytes: its partial stays.
    void cut_first_download() {
        svc.set_fault({.target = NAME, .cut_after = CUT, .times = 1});
        EXPECT_THROW(download(sha256_hex(bytes)), talvero::net::TransportError);
        // A failed ASSERT here returns from this helper only; the calling test goes on with its
        // next statement.
        ASSERT_TRUE(fs::exists(target.part));
        ASSERT_EQ(fs::file_size(target.part), CUT);
        ASSERT_FALSE(fs::exists(target.dest));
        const auto record = talvero::read_json_file(storage::record_of(target.part));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->at("url"), svc.object_url(NAME));
        EXPECT_EQ(record->at("expected_sha256"), sha256_hex(bytes));
        EXPECT_EQ(record->at("bytes_kept"), CUT);
        EXPECT_EQ(record->at("size"), SIZE);
        EXPECT_FALSE(record->at("validator").get<std::string>().empty());
        // The callers compare the whole request log with what they expect, so the request of the
        // cut download must not be in it, and no fault may reach the next download.
        svc.clear_faults();
        svc.clear_log();
    }

    StorageService svc;
    TempDir dir;
    storage::ResumableTarget target;
    // Initialised with the fixture, before SetUp runs, which uploads it.
    const std::string bytes = object_bytes(SIZE, 2463534242u);
};

TEST_F(Resume, ACutDownloadGoesOnFromWhereItStoppedAndStartsItsProgressThere) {
    cut_first_download();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    download(sha256_hex(bytes),
             [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });

    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two binary strings of 3 MiB, as
    // EXPECT_EQ would.
    EXPECT_TRUE(read_file(target.dest) == bytes);
    EXPECT_FALSE(fs::exists(target.part));
    EXPECT_FALSE(fs::exists(storage::record_of(target.part)));
    const auto log = svc.requests();
    ASSERT_EQ(log.size(), 1u);
    // The range is open at its end: "bytes=1887436-" asks for all that follows the kept bytes, and
    // the service must then send 1258292 bytes and no more.
    EXPECT_EQ(log[0].range, "bytes=" + std::to_string(CUT) + "-");
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[0].bytes_sent, SIZE - CUT);
    ASSERT_FALSE(progress.empty());
    using Report = std::pair<std::int64_t, std::int64_t>;
    // Kept bytes count as done from the first report, and the total is that of the whole object,
    // not of the remainder: (1887436, 3145728) comes first.
    EXPECT_EQ(progress.front(), Report(CUT, SIZE));
    EXPECT_EQ(progress.back(), Report(SIZE, SIZE));
}

// Each way the kept bytes cannot be continued: the object comes whole, verified,
// with the requests and bytes the service counted.
TEST_F(Resume, KeptBytesThatCannotBeContinuedGiveWayToTheWholeObject) {
    struct Row {
        const char* what;
        // Runs after the cut download and before the next one. The functions in the table reach
        // the fixture through this reference, which works because its members are public;
        // protected ones could not be used through a Resume& from the test's derived class.
        std::function<void(Resume&)> arrange;
        std::vector<std::string> ranges;  // Range header of each request, in order
        std::uint64_t last_request_bytes;
        // When set, the download is asked for the digest of what the service holds after arrange,
        // not for that of the first object.
        bool new_object = false;
        // Refused on its reply: no byte of the first request counts as progress.
        bool refused_on_reply = false;
    };
    const std::string from_cut = "bytes=" + std::to_string(CUT) + "-";
    // The ranges tell where the kept bytes were given up. A single "" means they were dropped
    // before any request. A single from_cut means the ranged request itself was answered with the
    // whole object. With from_cut followed by "", the ranged attempt failed and a second request
    // without Range fetched everything.
    const std::vector<Row> rows = {
        {"a server that ignores Range",
         [](Resume& t) { t.svc.set_fault({.target = NAME, .ignore_range = true}); },
         {from_cut},
         SIZE},
        {"a 206 with the wrong start",
         [](Resume& t) { t.svc.set_fault({.target = NAME, .range_shift = -4096}); },
         {from_cut, ""},
         SIZE,
         false,
         true},
        {"416",
         [](Resume& t) { t.svc.set_fault({.target = NAME, .status = 416, .times = 1}); },
         {from_cut, ""},
         SIZE,
         false,
         true},
        {"the object replaced under a new signed digest",
         [](Resume& t) { t.svc.put(NAME, object_bytes(SIZE, 77u)); },
         {""},
         SIZE,
         true},
        {"the object uploaded again (another ETag, If-Range fails)",
         [](Resume& t) {
             // The same bytes are uploaded again, so their content cannot tell the two versions
             // apart. The pause separates the uploads in time.
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             t.svc.put(NAME, t.bytes);
         },
         {from_cut},
         SIZE},
        {"kept bytes corrupted",
         [](Resume& t) {
             // Opening with both in and out keeps the existing content; out alone would empty the
             // file.
             std::fstream f(t.target.part, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(1000);
             // XOR with a nonzero value changes the byte whatever it was. The length stays CUT and
             // the record still fits, so the damage shows only in the digest of the finished file,
             // after the ranged reply has been used.
             f.put('\x5a' ^ t.bytes[1000]);
         },
         {from_cut, ""},
         SIZE},
        {"a partial older than 7 days",
         [](Resume& t) {
             // Only the modification time of the partial is moved, to 192 hours ago, one day past
             // the limit. The time comes from the file clock because last_write_time takes a time
             // point of that clock.
             fs::last_write_time(t.target.part,
                                 fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
         },
         {""},
         SIZE},
        {"no record", [](Resume& t) { fs::remove(storage::record_of(t.target.part)); }, {""}, SIZE},
        {"a record for another digest",
         [](Resume& t) {
             // The record stays well formed and its digest has the usual 64 hexadecimal digits; it
             // just differs from the one the download is asked for.
             auto rec = *talvero::read_json_file(storage::record_of(t.target.part));
             rec["expected_sha256"] = std::string(64, 'a');
             talvero::write_json_file_in_place(storage::record_of(t.target.part), rec);
         },
         {""},
         SIZE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The row before left a finished file here, and cut_first_download asserts that there is
        // none. In the first row nothing is there to remove, which is no error.
        fs::remove(target.dest);
        cut_first_download();
        row.arrange(*this);
        // Read after arrange, since a row may have replaced the object by then. The service keeps
        // each object as a file under its root, at the object's name.
        const std::string want = row.new_object ? read_file(svc.root() / NAME) : bytes;

        std::vector<std::int64_t> done;
        ASSERT_NO_THROW(
            download(sha256_hex(want), [&](std::int64_t d, std::int64_t) { done.push_back(d); }));
        // Had bytes of the refused reply been reported, the count would fall when the whole
        // download starts from zero. The corrupted row is left out because its ranged reply is
        // accepted and only the finished file fails, so its count may start over.
        if (row.refused_on_reply) {
            EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << "bytes of a refused reply";
        }

        EXPECT_TRUE(read_file(target.dest) == want);
        EXPECT_FALSE(fs::exists(target.part));
        EXPECT_FALSE(fs::exists(storage::record_of(target.part)));
        const auto log = svc.requests();
        std::vector<std::string> ranges;
        for (const auto& r : log) ranges.push_back(r.range);
        EXPECT_EQ(ranges, row.ranges);
        ASSERT_FALSE(log.empty());
        // Only the last request is measured. Its status of 200 and full size show that the object
        // came from byte zero.
        EXPECT_EQ(log.back().bytes_sent, row.last_request_bytes);
        EXPECT_EQ(log.back().status, 200);
        // Some faults have no limit on their uses, and one row replaces the object. Without both
        // resets the next row's first download would meet the old fault or the wrong bytes.
        svc.clear_faults();
        svc.put(NAME, bytes);
    }
}

// What cannot be resumed keeps nothing, as before.
TEST_F(Resume, DownloadsThatCannotBeResumedKeepNothing) {
    struct Row {
        const char* what;
        Fault fault;
        std::uint64_t keep_above;
    };
    // Each row removes one condition for keeping. The gzip row has a threshold of 0, so size
    // cannot be the reason that nothing stays. The other row sets the threshold to exactly the
    // object's size: an equal size is not above it, so even 1887436 received bytes are dropped.
    const std::vector<Row> rows = {
        {"a gzip-coded body", {.target = NAME, .cut_after = 1000, .gzip = true}, 0},
        {"a body no larger than the keeping size", {.target = NAME, .cut_after = CUT}, SIZE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        svc.set_fault(row.fault);
        // The value stays in the shared target until the next row sets its own.
        target.keep_above = row.keep_above;
        EXPECT_ANY_THROW(download(sha256_hex(bytes)));
        EXPECT_FALSE(fs::exists(target.part));
        EXPECT_FALSE(fs::exists(storage::record_of(target.part)));
        EXPECT_FALSE(fs::exists(target.dest));
        svc.clear_faults();
    }
}

TEST_F(Resume, AFullDiskGetsTheKeptBytesBack) {
    // The partial must exist before the reserve is raised, as the first download needs room to
    // write it.
    cut_first_download();
    talvero::Deployment d = svc.deployment();
    // No room at all, whatever other programs free on the disk meanwhile.
    d.space_reserve = fs::space(dir.path()).available + (1ull << 30);
    talvero::set_deployment(d);
    // A try block instead of EXPECT_THROW gives access to the error code. Comparing it with
    // std::errc goes through the portable error condition, so the platform's own number for a full
    // disk matches too.
    try {
        download(sha256_hex(bytes));
        ADD_FAILURE() << "the download should not fit";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device) << e.what();
    }
    EXPECT_FALSE(fs::exists(target.part));
    EXPECT_FALSE(fs::exists(storage::record_of(target.part)));
}

TEST_F(Resume, AMismatchOfABodyFromByteZeroIsARefusalAndKeepsNothing) {
    // Nothing was kept beforehand, so old bytes cannot be blamed for the mismatch and it counts as
    // a refusal.
    EXPECT_THROW(download(sha256_hex("another archive")), talvero::UpdateRejected);
    EXPECT_FALSE(fs::exists(target.part));
    EXPECT_FALSE(fs::exists(storage::record_of(target.part)));
    EXPECT_FALSE(fs::exists(target.dest));
}

TEST_F(Resume, AResumedObjectThatIsNotTheSignedOneIsRefusedAfterOneWholeDownload) {
    cut_first_download();
    // The server now holds other bytes under the same version: the resumed file fails,
    // the whole object fails too, and only that is the refusal.
    auto rec = *talvero::read_json_file(storage::record_of(target.part));
    // The record and the call must name the same digest. If only the call changed, the partial
    // would be dropped before any request, as with a record for another digest, and the resumed
    // reply would never be tried.
    rec["expected_sha256"] = sha256_hex("what was signed");
    talvero::write_json_file_in_place(storage::record_of(target.part), rec);
    EXPECT_THROW(download(sha256_hex("what was signed")), talvero::UpdateRejected);
    const auto log = svc.requests();
    // The first request continues the partial and its result fails the digest; the second carries
    // no Range and fails as well. A third would mean that the refusal was retried.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 206);
    EXPECT_EQ(log[1].range, "");
    EXPECT_FALSE(fs::exists(target.part));
    EXPECT_FALSE(fs::exists(target.dest));
}

TEST_F(Resume, AWholePartialFromARunThatEndedBeforeTheRenameNeedsNoRequest) {
    cut_first_download();
    download(sha256_hex(bytes));
    // Moving the finished file back to the partial's name rebuilds the state just before the
    // rename: all bytes are there, only under the wrong name.
    fs::rename(target.dest, target.part);
    // The size equals the partial's real length, so no byte is left to ask for. The bytes_kept of
    // 0 disagrees with that length and must not cause a request. The validator is made up, which
    // does no harm as it is never sent.
    talvero::write_json_file_in_place(storage::record_of(target.part),
                                      {{"url", svc.object_url(NAME)},
                                       {"expected_sha256", sha256_hex(bytes)},
                                       {"bytes_kept", 0},
                                       {"size", SIZE},
                                       {"validator", "\"v\""}});
    // Drops the requests that produced the file, so an empty log speaks for the last download
    // alone.
    svc.clear_log();

    download(sha256_hex(bytes));

    EXPECT_TRUE(read_file(target.dest) == bytes);
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_FALSE(fs::exists(storage::record_of(target.part)));
}

TEST(StalePartials, OnlyPartialsOfWantedObjectsWithTheirRecordsStay) {
    TempDir dir;
    const fs::path folder = dir / "partials";
    fs::create_directories(folder);
    // Writes a partial and its record as a matching pair: the text is 10 bytes long, as bytes_kept
    // says, out of a size of 100.
    const auto partial = [&](const std::string& name, const std::string& url,
                             const std::string& digest) {
        talvero::test::write_file(folder / (name + ".part"), "kept bytes");
        talvero::write_json_file_in_place(folder / (name + ".part.json"),
                                          {{"url", url},
                                           {"expected_sha256", digest},
                                           {"bytes_kept", 10},
                                           {"size", 100},
                                           {"validator", "\"e\""}});
    };
    // Only the first pair meets every condition. The next three miss one each: u2 is wanted but
    // under d2, u3 is not in the wanted list, and u4 fits by address and digest but is too old.
    partial("wanted", "u1", "d1");
    partial("other-digest", "u2", "old");
    partial("not-wanted", "u3", "d3");
    partial("old", "u4", "d4");
    // Only the partial is aged; its record is fresh and must still go with it.
    fs::last_write_time(folder / "old.part",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    // Leftovers without a counterpart: a partial with no record, a record with no partial although
    // its address is wanted, and a file that is neither. All three must go.
    talvero::test::write_file(folder / "no-record.part", "x");
    talvero::write_json_file_in_place(folder / "no-part.part.json", {{"url", "u1"}});
    talvero::test::write_file(folder / "stray.txt", "x");

    storage::remove_stale_partials(folder, {{"u1", "d1"}, {"u2", "d2"}, {"u4", "d4"}});

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder))
        left.push_back(e.path().filename().string());
    // A directory iterator gives entries in no specified order, so they are sorted before the
    // comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"wanted.part", "wanted.part.json"}));
}

}  // namespace
