// The update run as a process of its own against a hostile storage service: one
// object or listing answered by the hostile stand-in, everything else by the real
// storage service behind it. Each row asserts how the run ends, what it cost (time,
// peak memory, bytes left on disk), that the installed version is exactly as it was,
// and that the next run against the good service converges.
#include "channel_fixture.h"

#include "child_process.h"
#include "hostile_server.h"

#include <gmock/gmock.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using talvero::test::HostileRule;
using talvero::test::HostileServer;
using talvero::test::Hostility;
using talvero::test::put_file;

constexpr const char* ENTRY_WITH_NUL = "main_user.py\0x";

// Every file under the install folder with its content, the security log aside.
std::map<std::string, std::string> snapshot(const talvero::InstallLayout& layout) {
    std::map<std::string, std::string> files;
    for (const fs::path& dir : {layout.runtime_dir, layout.app_dir}) {
        if (!fs::exists(dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file() && e.path().string().find("__pycache__") == std::string::npos)
                files[e.path().string()] = talvero::test::read_file(e.path());
        }
    }
    files[layout.version_file.string()] = talvero::test::read_file(layout.version_file);
    return files;
}

std::uintmax_t bytes_under(const fs::path& dir) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// What the channel offers beyond the installation: nothing, a new application
// version with the same files, a new helpers.py, a new runtime, or a new runtime
// whose archive holds a 256 MiB entry (256 KiB deflated).
enum class Needs { nothing, app, app_file, runtime, big_runtime };

using Bounds = std::function<std::vector<std::string>(const talvero::InstallLayout&)>;

// A row names only what sets it apart: the channel's offer and the hostile rules, then
// the few expectations and bounds that differ from a run that skips the update.
struct Row {
    const char* name;
    Needs needs;
    std::vector<HostileRule> rules;
    // The run's last lines: "error:…" holding every text, then "login"; or `ending`.
    std::vector<std::string> error_holds{};
    std::string log_holds{};  // a security-log line that must be written
    Bounds bounds{};          // harness flags
    std::chrono::seconds max_time{30};
    std::string ending = "launch:800";

    Row fails_with(std::vector<std::string> texts) && {
        error_holds = std::move(texts);
        return std::move(*this);
    }
    Row logs(std::string line) && {
        log_holds = std::move(line);
        return std::move(*this);
    }
    Row bounded_by(Bounds flags) && {
        bounds = std::move(flags);
        return std::move(*this);
    }
    Row within(std::chrono::seconds limit) && {
        max_time = limit;
        return std::move(*this);
    }
    Row ends_with(std::string line) && {
        ending = std::move(line);
        return std::move(*this);
    }
};

Row row(const char* name, Needs needs, std::vector<HostileRule> rules = {}) {
    return Row{.name = name, .needs = needs, .rules = std::move(rules)};
}

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The disk as full as leaves `room` bytes to the install folder.
Bounds space_reserve(std::uintmax_t room) {
    return [room](const talvero::InstallLayout& l) {
        return std::vector<std::string>{"--space-reserve",
                                        std::to_string(fs::space(l.install_dir).available - room)};
    };
}

Bounds transfer_window_ms(const char* ms) {
    return [ms](const talvero::InstallLayout&) {
        return std::vector<std::string>{"--transfer-window-ms", ms};
    };
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        row("DeepVersionJson", Needs::nothing,
            {{.target = "talvero-user/version.json", .kind = Hostility::deep, .size = 100000}})
            .fails_with({"the version record of 'talvero-user' is not JSON"}),
        row("DeepTestersList", Needs::nothing,
            {{.target = "talvero-user-beta/testers.json", .kind = Hostility::deep, .size = 100000}})
            .ends_with("launch:500"),
        row("DeepRuntimeManifest", Needs::nothing,
            {{.target = "talvero-user/runtime_manifest.json",
              .kind = Hostility::deep,
              .size = 100000}})
            .logs("bootstrapper: runtime_manifest cu semnătură INVALIDĂ pe talvero-user — update "
                  "refuzat"),
        row("DeepAppManifest", Needs::app,
            {{.target = "talvero-user/app_manifest.json", .kind = Hostility::deep, .size = 100000}})
            .logs("bootstrapper: manifest cu semnătură INVALIDĂ pe talvero-user — update refuzat"),
        row("DeepListingPage", Needs::app,
            {{.target = "list:talvero-user/app/", .kind = Hostility::deep, .size = 100000}})
            .fails_with({"the storage listing of 'talvero-user/app/' is not a JSON object"}),
        row("HugeVersionJson", Needs::nothing,
            {{.target = "talvero-user/version.json", .kind = Hostility::huge, .size = 5u << 20}})
            .fails_with({"The storage service sent a version record larger than 4 MiB for "
                         "'talvero-user'."}),
        row("EndlessVersionJson", Needs::nothing,
            {{.target = "talvero-user/version.json", .kind = Hostility::endless}})
            .fails_with({"The storage service sent a version record larger than 4 MiB for "
                         "'talvero-user'."}),
        row("GzipBombVersionJson", Needs::nothing,
            {{.target = "talvero-user/version.json",
              .kind = Hostility::gzip_bomb,
              .size = 256u << 20}})
            .fails_with({"The storage service sent a version record larger than 4 MiB for "
                         "'talvero-user'."}),
        row("HugeListingPage", Needs::app,
            {{.target = "list:talvero-user/app/", .kind = Hostility::huge, .size = 17u << 20}})
            .fails_with({"The storage service sent a listing page larger than 16 MiB for "
                         "'talvero-user/app/'."}),
        row("EndlessAppFile", Needs::app_file,
            {{.target = "talvero-user/app/helpers.py", .kind = Hostility::endless}})
            .fails_with({"helpers.py.part (less than", "the disk is full."})
            .bounded_by(space_reserve(48u << 20)),
        row("EndlessRuntimeZip", Needs::runtime,
            {{.target = "talvero-user/runtime/runtime.zip", .kind = Hostility::endless}})
            .fails_with({"runtime.zip.part (less than", "the disk is full."})
            .bounded_by(space_reserve(48u << 20)),
        row("UnpackPastTheReserve", Needs::big_runtime)
            .fails_with({"blob.bin (less than", "the disk is full."})
            .bounded_by(space_reserve(128u << 20)),
        row("TricklingVersionJson", Needs::nothing,
            {{.target = "talvero-user/version.json",
              .kind = Hostility::trickle,
              .interval_ms = 1000}})
            .fails_with({"no complete reply within 60000 ms"})
            .within(std::chrono::seconds(80)),
        row("TricklingAppFile", Needs::app_file,
            {{.target = "talvero-user/app/helpers.py",
              .kind = Hostility::trickle,
              .interval_ms = 100}})
            .fails_with({"less than 16 KiB in 2000 ms"})
            .bounded_by(transfer_window_ms("2000")),
        // Interim replies carry no body: 12 KiB of their headers a second, though more
        // than the 8 KiB a second the bound asks for, must not keep a download alive.
        row("PaddedInterimReplies", Needs::app_file,
            {{.target = "talvero-user/app/helpers.py",
              .kind = Hostility::interim_padding,
              .size = 1200,
              .interval_ms = 100}})
            .fails_with({"less than 16 KiB in 2000 ms"})
            .bounded_by(transfer_window_ms("2000"))
            .within(std::chrono::seconds(10)),
        row("CyclingPageToken", Needs::app,
            {{.target = "list:talvero-user/app/", .kind = Hostility::cycling_token}})
            .fails_with({"the storage listing of 'talvero-user/app/' repeats a page token"}),
        row("GrowingPageToken", Needs::app,
            {{.target = "list:talvero-user/app/", .kind = Hostility::growing_token}})
            .fails_with({"the storage listing of 'talvero-user/app/' goes on past 1000 pages"})
            .within(std::chrono::seconds(110)),  // 1,000 requests, on a loaded machine
        // Unsigned: a signed name holding a control character makes the whole manifest
        // bad (the portable-name rows), so only the listing's name is hostile here.
        row("NulInListedName", Needs::app,
            {{.target = "list:talvero-user/app/",
              .kind = Hostility::extra_name,
              .text = std::string("talvero-user/app/") + std::string(ENTRY_WITH_NUL, 14)},
             {.target = std::string("talvero-user/app/") + std::string(ENTRY_WITH_NUL, 14),
              .kind = Hostility::bytes,
              .text = "print('not signed')\n"}})
            .logs("bootstrapper: update refuzat: Fișierul „main_user.py\\u0000x” nu apare în "
                  "manifestul semnat."),
    };
    return table;
}

class HostileTest : public UpdateRunTest, public ::testing::WithParamInterface<Row> {
protected:
    ChildRun run_harness(const std::string& storage, std::vector<std::string> extra) const {
        ChildOptions o = harness_options(dir_ / "AppData", storage);
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.environment = talvero::test::environment_without({talvero::test::RECORD_VARIABLE});
        o.limit = std::chrono::seconds(150);
        return run_update_harness(o);
    }
};

TEST_P(HostileTest, EndsBoundedWithTheInstalledVersionIntact) {
    const Row& row = GetParam();
    publish();
    install_current();
    switch (row.needs) {
        case Needs::nothing:
            break;
        case Needs::app:
            publish(STABLE, {"--app-version", "next"});
            break;
        case Needs::app_file:
            put_file(app_src() / "helpers.py", "HELPER = 2\n");
            publish();
            break;
        case Needs::runtime:
            put_file(runtime_src() / "Lib" / "newer.py", "NEWER = 1\n");
            publish();
            break;
        case Needs::big_runtime:
            // Sparse: 256 MiB of zeros that take no room until unpacked.
            put_file(runtime_src() / "Lib" / "blob.bin", "");
            fs::resize_file(runtime_src() / "Lib" / "blob.bin", 256u << 20);
            publish();
            fs::remove(runtime_src() / "Lib" / "blob.bin");
            break;
    }
    const auto before = snapshot(layout_);
    const std::uintmax_t bytes_before = bytes_under(layout_.install_dir);

    HostileServer hostile(svc_.base_url());
    for (const HostileRule& rule : row.rules) hostile.add(rule);
    const ChildRun r = run_harness(hostile.base_url(),
                                   row.bounds ? row.bounds(layout_) : std::vector<std::string>{});

    ASSERT_TRUE(r.exit_code.has_value()) << "the run crashed or hung: " << r.out << r.err;
    ASSERT_EQ(*r.exit_code, 0) << r.out << r.err;
    if (!row.rules.empty()) {
        EXPECT_GT(hostile.hostile_requests(), 0u) << "the hostile reply was never asked for";
    }
    const auto lines = out_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    if (row.error_holds.empty()) {
        EXPECT_EQ(lines.back(), row.ending) << r.out;
    } else {
        EXPECT_EQ(lines.back(), "login") << r.out;
        EXPECT_THAT(lines[lines.size() - 2], ::testing::StartsWith("error:"));
        for (const std::string& text : row.error_holds)
            EXPECT_THAT(lines[lines.size() - 2], ::testing::HasSubstr(text)) << r.out;
    }
    if (!row.log_holds.empty()) {
        EXPECT_THAT(security_log(layout_), ::testing::Contains(row.log_holds));
    }

    EXPECT_LT(r.elapsed, row.max_time) << "the run took " << r.elapsed.count() << " ms";
    EXPECT_EQ(snapshot(layout_), before) << "the installed version changed";
    EXPECT_TRUE(layout_.installation_present());
    for (const auto& e : fs::recursive_directory_iterator(layout_.install_dir)) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
        EXPECT_NE(e.path().filename(), "runtime.new") << e.path();
    }
    EXPECT_LT(bytes_under(layout_.install_dir), bytes_before + (1u << 20))
        << "bytes were left on disk";

    // The next run against the good service converges, and is the normal peak.
    const ChildRun next = run_harness(svc_.base_url(), {});
    ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
    EXPECT_EQ(out_lines(next.out).back(), "launch:500") << next.out;
    std::cout << "[ bounds   ] " << row.name << ": " << r.elapsed.count() << " ms, peak "
              << r.peak_rss_kib << " KiB (a normal run: " << next.peak_rss_kib << " KiB)\n";
    // Under Wine the peak is the wine process's, loader and all: Linux-only.
    if (!wine_harness()) {
        EXPECT_LT(r.peak_rss_kib, next.peak_rss_kib + 64 * 1024)
            << "peak memory " << r.peak_rss_kib << " KiB against a normal " << next.peak_rss_kib;
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, HostileTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace update_run_test
