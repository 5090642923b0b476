// Signed names that some OS cannot hold, through the update harness against the
// local storage service: a delivery whose file map was signed with the publisher's
// key but holds such a name is refused as a bad manifest, on an installation (which
// then starts as it was) and on a first install (which writes no
// application file).
#include "channel_fixture.h"

#include "child_process.h"

#include <gmock/gmock.h>

#include <map>
#include <sstream>

namespace update_run_test {
namespace {

using talvero::test::ChildOptions;
using talvero::test::ChildRun;
using talvero::test::put_file;

const std::string LOG_BAD =
    "bootstrapper: manifest cu semnătură INVALIDĂ pe talvero-user — update refuzat";
const std::string LOG_REFUSED =
    "bootstrapper: update refuzat: Semnătura manifestului de update este invalidă.";

// Every file of the runtime and the application with its content, and the record.
std::map<std::string, std::string> snapshot(const talvero::InstallLayout& layout) {
    std::map<std::string, std::string> files;
    for (const fs::path& dir : {layout.runtime_dir, layout.app_dir}) {
        if (!fs::exists(dir)) continue;
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file() && e.path().string().find("__pycache__") == std::string::npos)
                files[e.path().string()] = talvero::test::read_file(e.path());
        }
    }
    if (fs::exists(layout.version_file))
        files[layout.version_file.string()] = talvero::test::read_file(layout.version_file);
    return files;
}

// A path no OS holds under any install folder: 17 components of 250 bytes, each
// within every OS's component bound, 4,266 bytes in all (PATH_MAX is 4,096).
std::string longer_than_any_system_allows() {
    std::string name;
    for (int i = 0; i < 17; ++i) name += std::string(250, static_cast<char>('a' + i)) + "/";
    return name + "x.py";
}

// Writes folder/name. Windows would not hold these names as the storage service
// does (a device, a stream, one file for two letter cases), so there the file is
// written on the Linux side of Wine, where the service runs.
void serve(const fs::path& folder, const std::string& name, const std::string& content) {
#ifdef _WIN32
    constexpr const char* write =
        R"sh(mkdir -p "$(dirname "$1/$2")" && printf %s "$3" > "$1/$2")sh";
    ChildOptions o;
    o.args = {"-c", write, "sh", folder.string(), name, content};
    const ChildRun r = talvero::test::run_child("/bin/sh", o);
    if (r.exit_code != 0) throw std::runtime_error("cannot serve " + name + ": " + r.err);
#else
    put_file(folder / name, content);
#endif
}

struct Row {
    const char* name;
    std::vector<std::string> signed_names;  // added to the signed file map
    bool served = true;                     // the objects exist in the bucket too
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<Row> rows() {
    return {
        {"DeviceName", {"con.py"}},
        {"DeviceNameAsFolder", {"aux/x.py"}},
        {"DeviceNameWithExtension", {"nul.txt"}},
        {"NumberedDevice", {"COM1.py"}},
        {"TrailingDot", {"a.py."}},
        {"TrailingSpace", {"b.py "}},
        {"AlternateDataStream", {"c.py:stream"}},
        {"ReservedCharacter", {"what?.py"}},
        {"ControlCharacter", {"tab\there.py"}},
        {"ComponentOver255Bytes", {std::string(256, 'c') + ".py"}, false},
        {"CaseFoldedPair", {"D.py", "d.py"}},
        {"NfcAndNfdPair", {"\xC8\x98tefan.py", "S\xCC\xA6tefan.py"}},
        {"CaseOfAnInstalledFile", {"Helpers.py"}},
        {"PathLongerThanTheSystemAllows", {longer_than_any_system_allows()}, false},
    };
}

class PortableNamesRunTest : public UpdateRunTest, public ::testing::WithParamInterface<Row> {
protected:
    ChildRun run_harness(const fs::path& base) const {
        ChildOptions o = harness_options(base);
        o.environment = talvero::test::environment_without({talvero::test::RECORD_VARIABLE});
        o.limit = std::chrono::seconds(90);
        return run_update_harness(o);
    }

    // The channel's file map with the row's names added (each served with content
    // of its own unless the row says otherwise), re-signed with the suite's key, so
    // that only the names are wrong.
    void sign_names(const Row& row) const {
        const fs::path manifest_file = channel(STABLE) / "app_manifest.json";
        ordered_json manifest = read_json(manifest_file);
        for (const std::string& name : row.signed_names) {
            if (row.served) serve(channel(STABLE) / "app", name, "print('unportable')\n");
            manifest["files"][name] = std::string(64, 'a');  // never fetched
        }
        manifest["signature"] = suite_->publisher.sign_canonical(manifest["files"]);
        put_file(manifest_file, manifest.dump());
    }

    void expect_nothing_fetched_for(const Row& row) {
        const std::vector<std::string> names = requested();
        EXPECT_FALSE(any_starts_with(names, "list:talvero-user/app/"))
            << "the refused delivery was listed";
        for (const std::string& name : row.signed_names)
            EXPECT_FALSE(contains(names, "talvero-user/app/" + name)) << name;
    }
};

TEST_P(PortableNamesRunTest, AnInstallationStartsAsItWas) {
    const Row& row = GetParam();
    publish();
    install_current();
    publish(STABLE, {"--app-version", "next"});
    sign_names(row);
    const auto before = snapshot(layout_);
    svc_.clear_log();

    const ChildRun r = run_harness(dir_ / "AppData");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(out_lines(r.out).back(), "launch:800") << r.out;
    EXPECT_THAT(security_log(layout_), ::testing::IsSupersetOf({LOG_BAD, LOG_REFUSED}));
    EXPECT_EQ(snapshot(layout_), before) << "the refused delivery changed the installation";
    EXPECT_NE(read_json(layout_.version_file).value("app_version", ""), "next");
    expect_nothing_fetched_for(row);
}

TEST_P(PortableNamesRunTest, AFirstInstallWritesNoFile) {
    const Row& row = GetParam();
    publish();
    sign_names(row);
    svc_.clear_log();

    const ChildRun r = run_harness(dir_ / "AppData");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto lines = out_lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.back(), "login") << r.out;
    EXPECT_THAT(lines[lines.size() - 2], ::testing::StartsWith("error:"));
    EXPECT_THAT(lines[lines.size() - 2],
                ::testing::EndsWith("Details: Semnătura manifestului de update este invalidă."));
    EXPECT_THAT(security_log(layout_), ::testing::IsSupersetOf({LOG_BAD, LOG_REFUSED}));
    EXPECT_FALSE(fs::exists(layout_.app_dir / "main_user.py"));
    // The runtime step, before the application's, may have installed and recorded
    // the signed runtime; no application version is recorded.
    if (fs::exists(layout_.version_file)) {
        EXPECT_FALSE(read_json(layout_.version_file).contains("app_version"));
    }
    for (const auto& [path, content] : snapshot(layout_))
        EXPECT_EQ(path.find(layout_.app_dir.string()), std::string::npos) << path;
    expect_nothing_fetched_for(row);
}

INSTANTIATE_TEST_SUITE_P(SignedNames, PortableNamesRunTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace update_run_test
