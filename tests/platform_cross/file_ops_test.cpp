// Renames and removals that wait out a transient hold: a file or folder held open
// without FILE_SHARE_DELETE by another process (scanner.exe, as an antivirus holds a
// new file) is renamed over, renamed or removed once that process lets go; held for
// longer than the wait, the call fails with an error that says the file is in use.
#include "cross_support.h"

#include "platform/error_cause.h"
#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path scanner() {
    return platform::running_executable().parent_path() / "scanner.exe";
}

void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// scanner.exe holding `path` for `hold`; the constructor returns once it holds it.
class HeldBy {
public:
    HeldBy(const fs::path& path, std::chrono::milliseconds hold, const fs::path& ready)
        : child_(
              platform::start_process({scanner(),
                                       {"hold", platform::path_text(path),
                                        std::to_string(hold.count()), platform::path_text(ready)},
                                       platform::current_environment(),
                                       false})) {
        if (!wait_for_file(ready, 30s)) {
            child_.kill_and_wait();
            throw std::runtime_error("scanner.exe did not take hold of " +
                                     platform::path_text(path));
        }
    }
    ~HeldBy() {
        if (!child_.wait_for(30s)) child_.kill_and_wait();
    }
    HeldBy(const HeldBy&) = delete;
    HeldBy& operator=(const HeldBy&) = delete;

private:
    platform::Child child_;
};

struct Op {
    const char* what;
    // Builds what the operation acts on under root; returns the path to hold.
    std::function<fs::path(const fs::path& root)> setup;
    std::function<void(const fs::path& root)> run;
    // What is on disk after a success, and after a failure (nothing changed).
    std::function<void(const fs::path& root)> expect_done;
    std::function<void(const fs::path& root)> expect_untouched;
};

const Op OPS[] = {
    {"a file renamed over a held file",
     [](const fs::path& r) {
         put(r / "runtime.zip.part", "new");
         put(r / "runtime.zip", "old");
         return r / "runtime.zip";
     },
     [](const fs::path& r) { platform::rename_path(r / "runtime.zip.part", r / "runtime.zip"); },
     [](const fs::path& r) {
         EXPECT_EQ(read_file(r / "runtime.zip"), "new");
         EXPECT_FALSE(fs::exists(r / "runtime.zip.part"));
     },
     [](const fs::path& r) {
         EXPECT_EQ(read_file(r / "runtime.zip"), "old");
         EXPECT_EQ(read_file(r / "runtime.zip.part"), "new");
     }},
    {"a held file renamed",
     [](const fs::path& r) {
         put(r / "main_user.py.part", "print(1)");
         return r / "main_user.py.part";
     },
     [](const fs::path& r) { platform::rename_path(r / "main_user.py.part", r / "main_user.py"); },
     [](const fs::path& r) { EXPECT_EQ(read_file(r / "main_user.py"), "print(1)"); },
     [](const fs::path& r) {
         EXPECT_EQ(read_file(r / "main_user.py.part"), "print(1)");
         EXPECT_FALSE(fs::exists(r / "main_user.py"));
     }},
    {"a held folder renamed",
     [](const fs::path& r) {
         put(r / "runtime.new" / "Lib" / "os.py", "os");
         return r / "runtime.new";
     },
     [](const fs::path& r) { platform::rename_path(r / "runtime.new", r / "runtime"); },
     [](const fs::path& r) { EXPECT_EQ(read_file(r / "runtime" / "Lib" / "os.py"), "os"); },
     [](const fs::path& r) {
         EXPECT_EQ(read_file(r / "runtime.new" / "Lib" / "os.py"), "os");
         EXPECT_FALSE(fs::exists(r / "runtime"));
     }},
    {"a held file removed",
     [](const fs::path& r) {
         put(r / "runtime.zip", "zip");
         return r / "runtime.zip";
     },
     [](const fs::path& r) { platform::remove_path(r / "runtime.zip"); },
     [](const fs::path& r) { EXPECT_FALSE(fs::exists(r / "runtime.zip")); },
     [](const fs::path& r) { EXPECT_EQ(read_file(r / "runtime.zip"), "zip"); }},
};

TEST(FileOps, AHoldShorterThanTheWaitIsWaitedOut) {
    for (const Op& op : OPS) {
        SCOPED_TRACE(op.what);
        TempDir temp;
        const fs::path held = op.setup(temp.path());
        HeldBy scanner(held, 300ms, temp.path() / "ready");
        ASSERT_NO_THROW(op.run(temp.path()));
        op.expect_done(temp.path());
    }
}

TEST(FileOps, AHoldLongerThanTheWaitFailsSayingTheFileIsInUse) {
    for (const Op& op : OPS) {
        SCOPED_TRACE(op.what);
        TempDir temp;
        const fs::path held = op.setup(temp.path());
        HeldBy scanner(held, platform::TRANSIENT_LOCK_WAIT + 2s, temp.path() / "ready");
        try {
            op.run(temp.path());
            ADD_FAILURE() << "succeeded while the file was held";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(platform::file_error_cause(e.code()), platform::FileErrorCause::in_use)
                << e.code().value() << " " << e.what();
            EXPECT_FALSE(e.path1().empty());
        }
        op.expect_untouched(temp.path());
    }
}

// Every file of the tree waits, but the tree as a whole waits TRANSIENT_LOCK_WAIT at
// most: what is held longer stays, everything else goes, and the answer says so.
TEST(FileOps, RemovingATreeWaitsOutShortHoldsAndReportsWhatStays) {
    TempDir temp;
    const fs::path tree = temp.path() / "runtime.old";
    for (const char* f : {"python.exe", "Lib/os.py", "Lib/sub/x.py", "DLLs/a.pyd"}) {
        put(tree / f, f);
    }
    {
        HeldBy shortly(tree / "Lib" / "sub", 300ms, temp.path() / "ready1");
        EXPECT_TRUE(platform::remove_tree(tree));
    }
    EXPECT_FALSE(fs::exists(tree));

    for (const char* f : {"python.exe", "Lib/os.py", "DLLs/a.pyd"}) put(tree / f, f);
    {
        HeldBy long_enough(tree / "python.exe", platform::TRANSIENT_LOCK_WAIT + 2s,
                           temp.path() / "ready2");
        EXPECT_FALSE(platform::remove_tree(tree));
        EXPECT_EQ(read_file(tree / "python.exe"), "python.exe");
        EXPECT_FALSE(fs::exists(tree / "Lib"));
        EXPECT_FALSE(fs::exists(tree / "DLLs"));
    }
    EXPECT_TRUE(platform::remove_tree(tree));
    EXPECT_FALSE(fs::exists(tree));
}

// A folder about to be renamed: a hold on anything in it, however deep, is waited out
// or reported, before anything has been renamed.
TEST(FileOps, ATreeAboutToBeRenamedWaitsForEveryHoldInIt) {
    TempDir temp;
    const fs::path tree = temp.path() / "runtime.new";
    const fs::path deep = tree / "Lib" / "site" / "pkg" / "mod.py";
    put(deep, "x");
    put(tree / ".runtime_whole", "");
    {
        HeldBy shortly(deep, 300ms, temp.path() / "ready1");
        EXPECT_NO_THROW(platform::wait_until_renamable(tree));
    }
    HeldBy long_enough(deep, platform::TRANSIENT_LOCK_WAIT + 2s, temp.path() / "ready2");
    try {
        platform::wait_until_renamable(tree);
        ADD_FAILURE() << "a file held inside the tree went unnoticed";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.path1(), deep);
        EXPECT_EQ(platform::file_error_cause(e.code()), platform::FileErrorCause::in_use);
    }
    EXPECT_TRUE(fs::exists(deep));
}

}  // namespace
}  // namespace talvero::test
