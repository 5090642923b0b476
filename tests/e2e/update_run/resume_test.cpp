// An interrupted download goes on where it stopped, through the update harness
// against the local storage service: a first run that ends while the runtime
// archive (or a large application file) arrives, then a second run. The bytes each
// run cost are the service's own count in its request log.
#include "channel_fixture.h"

#include "child_process.h"
#include "storage/resumable_download.h"
#include "update/app_sync.h"

#include <gmock/gmock.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;

const std::string RUNTIME_ZIP = std::string(STABLE) + "/runtime/runtime.zip";
const std::string BIG_APP_FILE = std::string(STABLE) + "/app/imagini/video.png";
constexpr std::uint64_t MiB = 1u << 20;

// Bytes that do not compress, so the archive is as large as its content.
std::string noise(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

struct RunBytes {
    std::uint64_t all = 0;            // every request of the run
    std::uint64_t object = 0;         // the interrupted object's requests
    std::vector<std::string> ranges;  // the interrupted object's Range headers, in order
};

class ResumeTest;

struct Row {
    const char* name;
    const std::string* object;  // the object whose download is interrupted
    // How the first run ends: killed at 60 % (the service stalls there), else the
    // service closes the connection after 60 %.
    bool kill = false;
    // Between the runs: the service's faults for the second, the files' fate.
    std::function<void(ResumeTest&)> between = {};
    // The second run's Range headers for the object ("" for none), and whether
    // what it served of the object is only what the first run lacked.
    std::vector<std::string> ranges = {"kept"};
    bool only_the_rest = true;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

class ResumeTest : public UpdateRunTest, public ::testing::WithParamInterface<Row> {
public:
    ChildRun run_harness(std::function<bool()> done_when = {}) {
        ChildOptions o = harness_options(dir_ / "AppData");
        o.limit = std::chrono::seconds(90);
        o.done_when = std::move(done_when);
        return run_update_harness(o);
    }

    RunBytes bytes_of_run(const std::string& object) {
        RunBytes b;
        for (const auto& r : svc_.requests()) {
            b.all += r.bytes_sent;
            if (requested_name(r.target) == object) {
                b.object += r.bytes_sent;
                b.ranges.push_back(r.range);
            }
        }
        return b;
    }

    fs::path kept_part(const std::string& object) const {
        if (object == RUNTIME_ZIP) return layout_.install_dir / "runtime.zip.part";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(talvero::update::partial_dir(layout_), ec)) {
            if (e.path().extension() == ".part") return e.path();
        }
        return {};
    }

    talvero::test::StorageService& service() { return svc_; }

    std::uint64_t size_of(const std::string& object) const { return fs::file_size(served(object)); }

    // An 8 MiB runtime; with the row's object the application file, 6 MiB.
    void publish_with(unsigned seed) {
        talvero::test::put_file(runtime_src() / "Lib" / "blob.bin", noise(8 * MiB, seed));
        const bool big_app = GetParam().object == &BIG_APP_FILE;
        talvero::test::put_file(app_src() / "imagini" / "video.png",
                                noise(big_app ? 6 * MiB : 1000, seed + 1));
        publish();
    }
};

TEST_P(ResumeTest, TheNextRunFetchesOnlyWhatIsMissingAndVerifiesTheWholeFile) {
    const Row& row = GetParam();
    const std::string& object = *row.object;
    publish_with(1);
    const std::uint64_t size = size_of(object);
    const std::uint64_t cut = size * 6 / 10;

    // The first run: the object stops at 60 %.
    ChildRun first;
    if (row.kill) {
        svc_.set_fault({.target = object, .stall_after = cut});
        first = run_harness([&] {
            const fs::path part = kept_part(object);
            std::error_code ec;
            const std::uintmax_t held = part.empty() ? 0 : fs::file_size(part, ec);
            return !ec && held >= cut;
        });
        ASSERT_FALSE(first.exit_code) << "the run should have been killed midway: " << first.out;
    } else {
        svc_.set_fault({.target = object, .cut_after = cut, .times = 1});
        first = run_harness();
        ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
        EXPECT_EQ(out_lines(first.out).back(), "login") << first.out;
    }
    ASSERT_FALSE(layout_.installation_present());
    const fs::path part = kept_part(object);
    ASSERT_FALSE(part.empty()) << "nothing was kept";
    ASSERT_TRUE(fs::exists(talvero::storage::record_of(part)))
        << first.out << "\n"
        << talvero::test::read_file(layout_.data_dir / "launcher.log");
    const std::uint64_t kept = fs::file_size(part);
    EXPECT_EQ(kept, cut);
    svc_.reset();
    if (row.between) row.between(*this);

    const ChildRun second = run_harness();

    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(out_lines(second.out).back(), "launch:500") << second.out;
    EXPECT_TRUE(layout_.installation_present());
    const RunBytes b = bytes_of_run(object);
    std::vector<std::string> want_ranges;
    for (const std::string& r : row.ranges) {
        want_ranges.push_back(r == "kept" ? "bytes=" + std::to_string(kept) + "-" : r);
    }
    EXPECT_EQ(b.ranges, want_ranges);
    std::cout << "[ resume   ] " << row.name << ": " << size << " bytes, " << kept
              << " kept; the second run served " << b.object << " of it, " << b.all << " in all"
              << std::endl;
    if (row.only_the_rest) {
        EXPECT_EQ(b.object, size - kept);
        EXPECT_LE(b.all, size - cut + MiB) << "the second run served more than the rest";
    } else {
        EXPECT_GE(b.object, size_of(object));
    }
    // The whole file verified and in place; no refusal, no partial left.
    const fs::path installed = object == RUNTIME_ZIP ? layout_.runtime_dir / "Lib" / "blob.bin"
                                                     : layout_.app_dir / "imagini" / "video.png";
    const std::string source = object == RUNTIME_ZIP
                                   ? talvero::test::read_file(runtime_src() / "Lib" / "blob.bin")
                                   : talvero::test::read_file(app_src() / "imagini" / "video.png");
    EXPECT_TRUE(talvero::test::read_file(installed) == source) << "the installed file differs";
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(talvero::storage::record_of(part)));
    for (const std::string& line : security_log(layout_)) {
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("refuzat"))) << line;
    }
}

const Row ROWS[] = {
    {"CutAt60Percent", &RUNTIME_ZIP},
    {"KilledMidDownload", &RUNTIME_ZIP, true},
    {"ServerIgnoresRange",
     &RUNTIME_ZIP,
     false,
     [](ResumeTest& t) { t.service().set_fault({.target = RUNTIME_ZIP, .ignore_range = true}); },
     {"kept"},
     false},
    {"WrongStartOf206",
     &RUNTIME_ZIP,
     false,
     [](ResumeTest& t) { t.service().set_fault({.target = RUNTIME_ZIP, .range_shift = -1000}); },
     {"kept", ""},
     false},
    {"ObjectReplacedBetweenRuns",
     &RUNTIME_ZIP,
     false,
     [](ResumeTest& t) { t.publish_with(2); },
     {""},
     false},
    {"KeptBytesCorrupted",
     &RUNTIME_ZIP,
     false,
     [](ResumeTest& t) {
         std::fstream f(t.kept_part(RUNTIME_ZIP), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(4096);
         const char c = static_cast<char>(f.get());
         f.seekp(4096);
         f.put(static_cast<char>(c ^ 0x20));
     },
     {"kept", ""},
     false},
    {"PartialOlderThan7Days",
     &RUNTIME_ZIP,
     false,
     [](ResumeTest& t) {
         fs::last_write_time(t.kept_part(RUNTIME_ZIP),
                             fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
     },
     {""},
     false},
    {"LargeApplicationFileCutAt60Percent", &BIG_APP_FILE},
};

INSTANTIATE_TEST_SUITE_P(Rows, ResumeTest, ::testing::ValuesIn(ROWS),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace update_run_test
