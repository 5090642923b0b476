// The runtime swap when one of its renames fails, and the start-up repair of what a
// stopped swap leaves, on real folders. A rename is made to fail by the system call
// itself: this program's rename() answers EBUSY for the (from, to) pairs a test arms,
// as Windows does for a folder an antivirus holds, and passes every other call on.
#include "update/runtime_install.h"
#include "update/startup_repair.h"

#include "common/deployment.h"
#include "common/layout.h"
#include "file_tree.h"
#include "storage/storage_client.h"
#include "storage_service.h"
#include "temp_dir.h"
#include "zip_writer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using talvero::InstallLayout;
using talvero::test::read_file;
using talvero::test::write_file;

namespace {

// Runs install_runtime and repair_install_at_start on a temporary install folder fed by a local
// storage service, then compares the folders left behind with fixed trees. A test places an old
// tree, serves a new archive, arms the renames that shall fail through a FailingRenames object,
// and calls the installer. The rename() defined here looks each call up in the armed set, which
// the mutex guards against calls from other threads.
std::mutex armed_mutex;
// Paths are compared as exact text, without normalising, so a test has to arm the same spelling
// the installer passes; text() builds it from the install folder.
std::set<std::pair<std::string, std::string>> armed_renames;

// Fails the given renames for one scope.
class FailingRenames {
public:
    // Replaces the whole armed set instead of adding to it, so two of these objects alive at once
    // do not combine: the later one wins, and whichever ends first disarms both.
    explicit FailingRenames(std::set<std::pair<std::string, std::string>> pairs) {
        const std::lock_guard lock(armed_mutex);
        armed_renames = std::move(pairs);
    }
    // Runs also when a failed ASSERT leaves the test or an exception passes through, so no armed
    // pair reaches the next test.
    ~FailingRenames() {
        const std::lock_guard lock(armed_mutex);
        armed_renames.clear();
    }
};

}  // namespace

// C linkage gives this function the C library's own symbol name, so it stands in for that
// rename(). The strings in the lookup are built from both pointers, so neither may be null.
extern "C" int rename(const char* from, const char* to) noexcept {
    {
        // The lock covers only the lookup and is released at the end of this block, before the
        // real call.
        const std::lock_guard lock(armed_mutex);
        if (armed_renames.count({from, to})) {
            errno = EBUSY;
            return -1;
        }
    }
    using Rename = int (*)(const char*, const char*);
    // RTLD_NEXT finds the next definition after this one in the library search order; calling
    // rename by name here would recurse without end. The static keeps the lookup to one time.
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    return real(from, to);
}

namespace {

using Tree = talvero::test::FileSet;

// Every regular file under root by "/"-relative name; nullopt when root is absent.
std::optional<Tree> tree(const fs::path& root) {
    // Keeps a missing folder apart from an empty one: the repair cases expect nullopt where no
    // runtime could be restored.
    if (!fs::exists(root)) return std::nullopt;
    return talvero::test::tree(root);
}

// The old and new trees differ both in the content of python.exe and in the name of the file under
// Lib, so a mixture of the two equals neither.
const Tree OLD_TREE = {{".runtime_whole", ""}, {"python.exe", "old"}, {"Lib/old.py", "OLD"}};
const Tree NEW_TREE = {{".runtime_whole", ""}, {"python.exe", "new"}, {"Lib/new.py", "NEW"}};
const Tree HALF_TREE = {{"python.exe", "new"}};  // unpacking cut short: no marker

// Relies on write_file to make the parent folders, as callers may have just removed the whole
// install folder.
void place(const fs::path& root, const Tree& files) {
    for (const auto& [name, content] : files) write_file(root / name, content);
}

class RuntimeSwap : public ::testing::Test {
protected:
    void SetUp() override {
        talvero::set_deployment(svc.deployment());
        fs::create_directories(layout.install_dir);
    }

    // The archive holds no .runtime_whole, yet NEW_TREE lists it, so the marker has to come from
    // the install itself. Call this before install(), which passes on the digest set here.
    void serve_new_runtime() {
        const fs::path zip = tmp / "built.zip";
        talvero::test::write_zip(
            zip, {{"python.exe", "new", false, 0100755}, {"Lib/new.py", "NEW", false, 0100644}});
        svc.put("talvero-user/runtime/runtime.zip", read_file(zip));
        digest = talvero::storage::sha256_file(zip);
    }

    void install() {
        talvero::update::install_runtime(layout, svc.id_token(), nullptr, nullptr, "talvero-user",
                                         digest);
    }

    fs::path in_install(const char* name) const { return layout.install_dir / name; }
    std::string text(const char* name) const { return in_install(name).string(); }

    talvero::test::StorageService svc;
    talvero::test::TempDir tmp;
    // Members are initialised in the order they are declared, so tmp has to stay above layout,
    // which takes its path from it.
    InstallLayout layout = InstallLayout::under(tmp / "base");
    std::string digest;
};

// Each case makes one rename fail, checks what is left, then installs again with nothing armed.
// The second call starts with runtime.new already unpacked by the first.
TEST_F(RuntimeSwap, AFailedRenameLeavesTheRuntimeAsItWasAndTheNextAttemptInstalls) {
    struct Case {
        const char* what;
        std::set<std::pair<std::string, std::string>> failing;
    };
    const Case cases[] = {
        {"runtime to runtime.old fails", {{"runtime", "runtime.old"}}},
        {"runtime.new to runtime fails: the old runtime is put back", {{"runtime.new", "runtime"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(layout.install_dir);
        place(layout.runtime_dir, OLD_TREE);
        serve_new_runtime();
        std::set<std::pair<std::string, std::string>> failing;
        for (const auto& [from, to] : c.failing) {
            // Turns the short names of the table into full paths: "runtime" becomes the install
            // folder's path followed by /runtime, the text rename() will see.
            failing.insert({text(from.c_str()), text(to.c_str())});
        }
        {
            // The inner block ends the fault before the checks and the second install().
            const FailingRenames fault(failing);
            EXPECT_THROW(install(), fs::filesystem_error);
        }
        EXPECT_EQ(tree(layout.runtime_dir), OLD_TREE);
        // In the second case the old runtime had already moved to runtime.old when the swap
        // failed, so its absence here, with OLD_TREE back in place, shows that it was moved back.
        EXPECT_FALSE(fs::exists(in_install("runtime.old")));
        EXPECT_EQ(tree(in_install("runtime.new")), NEW_TREE) << "the unpacked runtime waits";

        install();
        EXPECT_EQ(tree(layout.runtime_dir), NEW_TREE);
        for (const char* leftover : {"runtime.new", "runtime.old", "runtime.zip"}) {
            EXPECT_FALSE(fs::exists(in_install(leftover))) << leftover;
        }
    }
}

// The archive is deleted as soon as it is unpacked in full, before the tree is flushed
// and swapped in, so that the flush never writes it: a swap that then fails finds no
// archive, the unpacked tree waiting whole and the old runtime untouched.
TEST_F(RuntimeSwap, TheArchiveIsGoneOnceUnpackedEvenWhenTheSwapFails) {
    place(layout.runtime_dir, OLD_TREE);
    serve_new_runtime();
    {
        const FailingRenames fault(
            std::set<std::pair<std::string, std::string>>{{text("runtime"), text("runtime.old")}});
        EXPECT_THROW(install(), fs::filesystem_error);
    }
    EXPECT_FALSE(fs::exists(in_install("runtime.zip")));
    EXPECT_FALSE(fs::exists(in_install("runtime.zip.part")));
    EXPECT_EQ(tree(in_install("runtime.new")), NEW_TREE);
    EXPECT_EQ(tree(layout.runtime_dir), OLD_TREE);
}

TEST_F(RuntimeSwap, APutBackThatFailsTooIsRepairedAtTheNextStart) {
    place(layout.runtime_dir, OLD_TREE);
    serve_new_runtime();
    {
        // With both pairs armed, runtime moves to runtime.old, runtime.new cannot take its place,
        // and runtime.old cannot return. Both folders are then on disk and no runtime is.
        const FailingRenames fault(
            {{text("runtime.new"), text("runtime")}, {text("runtime.old"), text("runtime")}});
        EXPECT_THROW(install(), fs::filesystem_error);
    }
    ASSERT_FALSE(fs::exists(layout.runtime_dir)) << "the test needs the runtime to be absent";

    // Runs after the fault's scope has ended, so the repair's own renames go through.
    talvero::update::repair_install_at_start(layout);

    EXPECT_EQ(tree(layout.runtime_dir), NEW_TREE);
    for (const char* leftover : {"runtime.new", "runtime.old", "runtime.zip"}) {
        EXPECT_FALSE(fs::exists(in_install(leftover))) << leftover;
    }
}

// Each row gives the folders before the repair, the runtime expected after it and the names that
// must survive. For example, a half runtime beside whole runtime.new and runtime.old stays as it
// is, runtime.new is kept and runtime.old goes.
TEST_F(RuntimeSwap, StartUpRepairRestoresAMissingRuntimeAndClearsLeftovers) {
    struct Case {
        const char* what;
        std::map<std::string, Tree> before;  // folders under INSTALL_DIR
        std::optional<Tree> runtime;         // after the repair
        std::set<std::string> kept;          // of the folders and files placed
    };
    const Tree staged = {{"main_user.py", "staged"}};
    const Case cases[] = {
        {"missing, a whole runtime.new and runtime.old: the new one",
         {{"runtime.new", NEW_TREE}, {"runtime.old", OLD_TREE}},
         NEW_TREE,
         {}},
        {"missing, only runtime.old", {{"runtime.old", OLD_TREE}}, OLD_TREE, {}},
        {"missing, runtime.new cut short: runtime.old, and the half tree goes",
         {{"runtime.new", HALF_TREE}, {"runtime.old", OLD_TREE}},
         OLD_TREE,
         {}},
        {"missing, nothing whole to restore: the half tree stays for the runtime step",
         {{"runtime.new", HALF_TREE}},
         std::nullopt,
         {"runtime.new"}},
        {"present: every leftover goes, the staged application stays",
         {{"runtime", OLD_TREE},
          {"runtime.new", NEW_TREE},
          {"runtime.old", OLD_TREE},
          {"app.staging", staged}},
         OLD_TREE,
         {"runtime", "app.staging"}},
        {"present but not whole: runtime.new stays, runtime.old goes",
         {{"runtime", HALF_TREE}, {"runtime.new", NEW_TREE}, {"runtime.old", OLD_TREE}},
         HALF_TREE,
         {"runtime", "runtime.new"}},
    };
    // Placed in every case, so these must go even when there is no runtime to restore.
    const char* files[] = {"runtime.zip", "runtime.zip.part", "helpers.py.part"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(layout.install_dir);
        for (const auto& [folder, files_in] : c.before) place(in_install(folder.c_str()), files_in);
        for (const char* file : files) write_file(in_install(file), "left over");
        // Stands for a file the repair has no business with; its content is checked at the end.
        write_file(in_install("prefs.json"), "{}");

        talvero::update::repair_install_at_start(layout);

        EXPECT_EQ(tree(layout.runtime_dir), c.runtime);
        for (const auto& [folder, files_in] : c.before) {
            // The runtime was already compared above as a whole tree.
            if (folder == "runtime") continue;
            // Checks both directions: a folder listed in kept must still exist, and one not listed
            // must be gone.
            EXPECT_EQ(fs::exists(in_install(folder.c_str())), c.kept.count(folder) == 1) << folder;
        }
        if (c.kept.count("app.staging")) {
            EXPECT_EQ(tree(in_install("app.staging")), staged);
        }
        for (const char* file : files) EXPECT_FALSE(fs::exists(in_install(file))) << file;
        EXPECT_EQ(read_file(in_install("prefs.json")), "{}");
    }
}

}  // namespace
