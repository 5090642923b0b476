// Runtime installation against the local storage service over real sockets.
#include "update/runtime_install.h"

#include "common/deployment.h"
#include "common/errors.h"
#include "common/layout.h"
#include "file_tree.h"
#include "storage/storage_client.h"
#include "storage_service.h"
#include "temp_dir.h"
#include "zip_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using talvero::InstallLayout;
using talvero::UpdateRejected;
using talvero::test::read_file;
using talvero::test::StorageService;
using talvero::test::TempDir;
using talvero::test::write_file;
using talvero::test::ZipEntry;
using talvero::update::install_runtime;

namespace {

// File type bits of a Unix mode in octal, as a ZIP entry can carry them: REG | 0755 is 0100755, a
// regular file its owner may execute, and LNK marks a symbolic link whose content is the link's
// target.
constexpr std::uint32_t REG = 0100000;
constexpr std::uint32_t LNK = 0120000;
constexpr const char* ARCHIVE = "talvero-user/runtime/runtime.zip";

// Every regular file under root, by "/"-relative name, with its content; no links.
talvero::test::FileSet tree(const fs::path& root) {
    return talvero::test::tree(root, {.links = false});
}

// A tree as installed: unpacked in full, so with the marker written last.
std::map<std::string, std::string> whole(std::map<std::string, std::string> files) {
    files[".runtime_whole"] = "";
    return files;
}

// serve puts an archive on the service and returns the digest that install takes, so a test
// chooses whether the two agree. install records status texts and progress pairs in the order they
// come; a second call in one test adds to them.
class RuntimeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        talvero::set_deployment(svc.deployment());
        fs::create_directories(layout.install_dir);
    }

    // Places the archive on the service; returns its SHA-256.
    std::string serve(const std::vector<ZipEntry>& entries) {
        const fs::path zip = tmp / "built.zip";
        talvero::test::write_zip(zip, entries);
        return serve_bytes(read_file(zip));
    }
    // sha256_file works on a path, so the bytes go to disk as well as to the service; a test also
    // reads served.bin for the size of the download.
    std::string serve_bytes(const std::string& bytes) {
        write_file(tmp / "served.bin", bytes);
        svc.put(ARCHIVE, bytes);
        return talvero::storage::sha256_file(tmp / "served.bin");
    }

    void install(const std::string& expected) {
        install_runtime(
            layout, svc.id_token(), [this](const std::string& s) { statuses.push_back(s); },
            [this](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); },
            "talvero-user", expected);
    }

    void place_old_runtime() {
        write_file(layout.runtime_dir / "python.exe", "old python");
        write_file(layout.runtime_dir / "Lib/old.py", "old lib");
    }

    StorageService svc;
    TempDir tmp;
    // Members are initialised in the order of declaration, so tmp has to stand before layout,
    // which takes its path.
    InstallLayout layout = InstallLayout::under(tmp / "base");
    std::vector<std::string> statuses;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
};

// Mixes files with mode bits, a directory entry and a file without a mode. NEW_TREE leaves "Lib/"
// out because tree() lists files alone.
const std::vector<ZipEntry> NEW_RUNTIME = {
    {"python.exe", "#!/bin/sh\necho new\n", false, REG | 0755},
    {"Lib/", "", true, std::nullopt},
    {"Lib/os.py", "import sys\n", false, REG | 0644},
    {"DLLs/_ssl.pyd", std::string(200000, 'x'), false, std::nullopt},  // no Unix mode at all
};

const std::map<std::string, std::string> NEW_TREE = {
    {"python.exe", "#!/bin/sh\necho new\n"},
    {"Lib/os.py", "import sys\n"},
    {"DLLs/_ssl.pyd", std::string(200000, 'x')},
};

}  // namespace

TEST_F(RuntimeInstall, FirstInstallationUnpacksKeepsOwnerExecuteAndCleansUp) {
    const std::string digest = serve(NEW_RUNTIME);
    install(digest);

    EXPECT_EQ(tree(layout.runtime_dir), whole(NEW_TREE));
    const auto exec = fs::perms::owner_exec;
    EXPECT_EQ(fs::status(layout.runtime_dir / "python.exe").permissions() & exec, exec);
    EXPECT_EQ(fs::status(layout.runtime_dir / "Lib/os.py").permissions() & exec, fs::perms::none);
    EXPECT_EQ(fs::status(layout.runtime_dir / "DLLs/_ssl.pyd").permissions() & exec,
              fs::perms::none);
    for (const char* leftover : {"runtime.zip", "runtime.zip.part", "runtime.new", "runtime.old"}) {
        EXPECT_FALSE(fs::exists(layout.install_dir / leftover)) << leftover;
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"Downloading the new version…",
                                                  "Installing the new version…", "Almost done…"}));
    // ASSERT, since back() on an empty vector is undefined. The last report has to show the whole
    // download, done equal to total.
    ASSERT_FALSE(progress.empty());
    const auto size = static_cast<std::int64_t>(read_file(tmp / "served.bin").size());
    EXPECT_EQ(progress.back(), std::make_pair(size, size));
}

TEST_F(RuntimeInstall, ReplacesTheInstalledRuntimeWholeAndClearsLeftovers) {
    place_old_runtime();
    write_file(layout.install_dir / "runtime.new/half.txt", "from an interrupted attempt");
    write_file(layout.install_dir / "runtime.old/stale.txt", "from an interrupted swap");
    install(serve(NEW_RUNTIME));

    EXPECT_EQ(tree(layout.runtime_dir),
              whole(NEW_TREE));  // nothing of the old runtime is left in it
    EXPECT_FALSE(fs::exists(layout.install_dir / "runtime.new"));
    EXPECT_FALSE(fs::exists(layout.install_dir / "runtime.old"));
}

TEST_F(RuntimeInstall, HostileEntryNamesLandInsideAndLinksAreNeverCreated) {
    // The process id keeps the name apart from files of other runs, as the test looks for it in
    // the root directory of the real file system.
    const std::string abs_name = "talvero-abs-" + std::to_string(::getpid()) + ".txt";
    const std::string digest = serve({
        {"python.exe", "py", false, REG | 0755},
        {"C:/drive.txt", "d", false, std::nullopt},
        {"C:bare.txt", "b", false, std::nullopt},
        {"/" + abs_name, "a", false, std::nullopt},
        {"../../escape.txt", "e", false, std::nullopt},
        {"sub/../../up.txt", "u", false, std::nullopt},
        {"..\\..\\back.txt", "k", false, std::nullopt},
        {"link", "/etc/passwd", false, LNK | 0777},
    });
    install(digest);

    // Parts that lead outside are dropped from a name, not resolved: "C:", a leading slash and
    // ".." go, and a backslash counts as a separator. "sub/../../up.txt" thus ends as
    // "sub/up.txt", where resolving it would lead out to "../up.txt". The link entry becomes a
    // regular file with the text "/etc/passwd"; as tree() leaves links out, a real link would be
    // missing from the comparison.
    EXPECT_EQ(tree(layout.runtime_dir), whole(std::map<std::string, std::string>{
                                            {"python.exe", "py"},
                                            {"drive.txt", "d"},
                                            {"bare.txt", "b"},
                                            {abs_name, "a"},
                                            {"escape.txt", "e"},
                                            {"sub/up.txt", "u"},
                                            {"back.txt", "k"},
                                            {"link", "/etc/passwd"},
                                        }));
    EXPECT_FALSE(fs::is_symlink(layout.runtime_dir / "link"));
    EXPECT_FALSE(fs::exists("/" + abs_name));
    for (const fs::path& outside : {layout.install_dir / "escape.txt", tmp / "escape.txt",
                                    layout.install_dir / "up.txt", tmp / "back.txt"}) {
        EXPECT_FALSE(fs::exists(outside)) << outside;
    }
}

TEST_F(RuntimeInstall, AnEntryBehindALinkEntryIsNeverWrittenThroughIt) {
    place_old_runtime();
    fs::create_directories(tmp / "target");
    const std::string digest = serve({
        {"python.exe", "py", false, REG | 0755},
        {"out", (tmp / "target").string(), false, LNK | 0777},
        {"out/planted.txt", "p", false, std::nullopt},
    });
    // "out" is a plain file, so nothing can be created below it: the archive fails.
    EXPECT_THROW(install(digest), std::runtime_error);
    // Had "out" been created as a link, planted.txt would have landed in tmp/target, outside the
    // runtime. The failure comes while unpacking, before the swap, so the old runtime stays in
    // place.
    EXPECT_FALSE(fs::exists(tmp / "target/planted.txt"));
    EXPECT_EQ(read_file(layout.runtime_dir / "python.exe"), "old python");
}

TEST_F(RuntimeInstall, AnArchiveWithoutPythonExeIsStillSwappedIn) {
    place_old_runtime();
    install(serve({{"Lib/os.py", "import sys\n", false, REG | 0644}}));
    EXPECT_EQ(tree(layout.runtime_dir), whole({{"Lib/os.py", "import sys\n"}}));
    // Installing does not ask for python.exe; a caller who needs to know whether it is there has
    // to ask installation_present(), which says no for this tree.
    EXPECT_FALSE(layout.installation_present());
}

TEST_F(RuntimeInstall, ExpectedDigestFormsAndMismatchLeaveEverythingInPlace) {
    // The expected digest is derived from the real one, known only once the archive is served, so
    // each case holds a function; lambdas without captures convert to this pointer type.
    const struct {
        const char* name;
        std::string (*expected)(const std::string& digest);
        bool accepted;
    } cases[] = {
        {"full, lower case", [](const std::string& d) { return d; }, true},
        {"full, capitals",
         [](const std::string& d) {
             std::string u = d;
             for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return u;
         },
         true},
        {"leading 32 digits", [](const std::string& d) { return d.substr(0, 32); }, true},
        // Found by trying archives: 16 bits in about a second, 64 in a few years.
        {"leading 16 digits", [](const std::string& d) { return d.substr(0, 16); }, false},
        {"leading 4 digits", [](const std::string& d) { return d.substr(0, 4); }, false},
        {"other digest", [](const std::string& d) { return std::string(d.rbegin(), d.rend()); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, files of the new runtime installed by an accepted case would still be
        // there for the next one.
        fs::remove_all(layout.install_dir);
        place_old_runtime();
        write_file(layout.install_dir / "runtime.zip", "earlier leftover");
        const std::string digest = serve(NEW_RUNTIME);
        const std::string expected = c.expected(digest);
        if (c.accepted) {
            install(expected);
            EXPECT_EQ(tree(layout.runtime_dir), whole(NEW_TREE));
            continue;
        }
        try {
            install(expected);
            ADD_FAILURE() << "installed against a wrong digest";
        } catch (const UpdateRejected& e) {
            // The message shows at most 16 digits of each digest. In the case of 4 digits,
            // substr(0, 16) simply returns all 4, since it stops at the end of the string.
            EXPECT_EQ(std::string(e.what()), "hash invalid pentru runtime.zip: așteptat " +
                                                 expected.substr(0, 16) + "…, primit " +
                                                 digest.substr(0, 16) + "…");
        }
        EXPECT_EQ(read_file(layout.runtime_dir / "python.exe"), "old python");
        // The refused download must not have taken the name runtime.zip: the earlier file is
        // untouched, and no .part file stays behind.
        EXPECT_EQ(read_file(layout.install_dir / "runtime.zip"), "earlier leftover");
        EXPECT_FALSE(fs::exists(layout.install_dir / "runtime.zip.part"));
        EXPECT_FALSE(fs::exists(layout.install_dir / "runtime.new"));
    }
}

TEST_F(RuntimeInstall, ADamagedArchiveFailsAndKeepsTheInstalledRuntime) {
    talvero::test::write_zip(tmp / "good.zip",
                             {{"python.exe", std::string(50000, 'p'), false, REG | 0755}});
    std::string flipped = read_file(tmp / "good.zip");
    // XOR with a value other than 0 is sure to change the byte. The digest is taken from the
    // damaged bytes later, so it matches, and the failure has to come from unpacking.
    flipped[flipped.size() / 3] ^= 0x5a;  // inside the deflated data of the one entry
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a ZIP archive", "this is not an archive"},
        {"damaged entry", flipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layout.install_dir);
        place_old_runtime();
        const std::string digest = serve_bytes(c.bytes);
        try {
            install(digest);
            ADD_FAILURE() << "a damaged archive was installed";
        } catch (const UpdateRejected& e) {
            // This handler has to stand before the one for std::runtime_error, which would
            // otherwise swallow the refusal if UpdateRejected derives from it.
            ADD_FAILURE() << "not an integrity refusal: " << e.what();
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(read_file(layout.runtime_dir / "python.exe"), "old python");
        // In contrast to a refused download, this archive matched its digest and so has got its
        // final name; it stays there after the failed unpacking.
        EXPECT_TRUE(fs::exists(layout.install_dir / "runtime.zip"));
    }
}
