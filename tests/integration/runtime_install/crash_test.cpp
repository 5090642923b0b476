// The runtime installation killed with SIGKILL at random moments: runtime is never a
// partial tree, and one clean call afterwards installs the new runtime.
#include "update/runtime_install.h"

#include "common/deployment.h"
#include "common/layout.h"
#include "crash_runner.h"
#include "file_tree.h"
#include "storage/storage_client.h"
#include "storage_service.h"
#include "temp_dir.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>

namespace fs = std::filesystem;
using talvero::test::read_file;
using talvero::test::write_file;

namespace {

using Tree = talvero::test::FileSet;
using talvero::test::tree;

// rng is taken by reference, so one seeded generator runs on through the calls: the files differ
// from one another but are the same in each run.
std::string noise(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + rng() % 7);  // compressible, not trivially
    return s;
}

// Under Wine every file operation goes through the wine server, about ten times
// slower: the Windows build kills 8 installations of 200 files, Linux 30 of 600.
#ifdef _WIN32
constexpr int NEW_FILES = 200;
constexpr int KILLED_RUNS = 8;
#else
constexpr int NEW_FILES = 600;
constexpr int KILLED_RUNS = 30;
#endif

}  // namespace

TEST(RuntimeInstallCrash, EveryKillLeavesAWholeRuntimeAndOneCleanCallRepairs) {
    talvero::test::StorageService svc;
    talvero::test::TempDir tmp;
    talvero::set_deployment(svc.deployment());

    std::mt19937 rng(7);
    Tree old_tree = {{"python.exe", "old"}};
    for (int i = 0; i < 40; ++i)
        old_tree["Lib/old_" + std::to_string(i) + ".py"] = noise(rng, 2000);
    Tree new_tree;
    std::vector<talvero::test::ZipEntry> entries = {{"python.exe", "new", false, 0100755}};
    new_tree["python.exe"] = "new";
    for (int i = 0; i < NEW_FILES; ++i) {
        const std::string name =
            "Lib/pkg" + std::to_string(i % 12) + "/m" + std::to_string(i) + ".py";
        entries.push_back({name, noise(rng, 6000), false, 0100644});
        // Read back from the entry because another call of noise would draw different text.
        new_tree[name] = entries.back().content;
    }
    new_tree[".runtime_whole"] = "";  // written once the whole tree is unpacked
    talvero::test::write_zip(tmp / "runtime.zip", entries);
    svc.put("talvero-user/runtime/runtime.zip", read_file(tmp / "runtime.zip"));
    const std::string digest = talvero::storage::sha256_file(tmp / "runtime.zip");

    const fs::path base = tmp / "base";
    const talvero::InstallLayout layout = talvero::InstallLayout::under(base);
    // Clears the whole base, with whatever a killed run or the repair left, so that each
    // installation starts from the old runtime alone.
    const auto reset = [&] {
        fs::remove_all(base);
        for (const auto& [rel, content] : old_tree) write_file(layout.runtime_dir / rel, content);
    };
    const talvero::test::CrashRunner runner({"runtime", base.string(), svc.base_url(), svc.bucket(),
                                             "", svc.id_token(), "talvero-user", "", digest});
    reset();
    // An uninterrupted run comes first: its result is handed to each run_and_kill below, and kills
    // prove nothing if the plain installation does not yield the new tree, hence the ASSERT.
    const auto full = runner.run_to_end();
    ASSERT_EQ(tree(layout.runtime_dir), new_tree);

    const fs::path runtime_old = layout.install_dir / "runtime.old";
    for (int i = 0; i < KILLED_RUNS; ++i) {
        reset();
        const talvero::test::CrashRun run = runner.run_and_kill(i, full);
        SCOPED_TRACE("seed " + std::to_string(run.seed));

        // Two states are allowed: runtime exists and equals the old or the new tree exactly, or it
        // is absent because the kill fell between moving the old tree aside and moving the new one
        // in, and then runtime.old must hold the old tree whole. The two trees differ in names and
        // content, so a mixture equals neither.
        if (fs::exists(layout.runtime_dir)) {
            const Tree now = tree(layout.runtime_dir);
            EXPECT_TRUE(now == old_tree || now == new_tree) << "runtime is a partial tree";
        } else {
            ASSERT_TRUE(fs::exists(runtime_old));
            EXPECT_EQ(tree(runtime_old), old_tree)
                << "runtime is absent and runtime.old incomplete";
        }

        // Runs in this process and without a reset, so it meets just what the kill left behind,
        // such as a half-filled runtime.new or a partial download.
        talvero::update::install_runtime(layout, svc.id_token(), nullptr, nullptr, "talvero-user",
                                         digest);
        EXPECT_EQ(tree(layout.runtime_dir), new_tree);
        for (const char* left : {"runtime.new", "runtime.old", "runtime.zip", "runtime.zip.part"}) {
            EXPECT_FALSE(fs::exists(layout.install_dir / left)) << left;
        }
    }
}
