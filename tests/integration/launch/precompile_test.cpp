// Precompilation with a real compileall behind the python.exe stand-in.
#include "common/layout.h"
#include "runtime_standin.h"
#include "scratch.h"
#include "update/launch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string OPTIMIZING = "Optimizing for faster startup\xE2\x80\xA6 (only after updates)";

// A compiled file for `stem`.py in dir/__pycache__.
bool compiled(const fs::path& dir, const std::string& stem) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "__pycache__", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(stem + ".") && name.ends_with(".pyc")) return true;
    }
    return false;
}

std::string compile_call(const fs::path& target) {
    return "-m compileall -q -j 0 " + target.string();
}

class Precompile : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(layout_.app_dir / "main_user.py", "print('hello')\n");
        put_file(layout_.app_dir / "screens" / "start.py", "TITLE = 'Start'\n");
    }
    std::vector<std::string> run(std::chrono::milliseconds limit = COMPILE_LIMIT) {
        std::vector<std::string> statuses;
        update::precompile_bytecode(
            layout_, [&](const std::string& s) { statuses.push_back(s); }, limit);
        return statuses;
    }

    // Far above what compiling these few files takes; only the hung case meets its limit.
    static constexpr std::chrono::milliseconds COMPILE_LIMIT = 120s;
    TempDir scratch_;
    InstallLayout layout_ = InstallLayout::under(scratch_ / "Application Data");
};

TEST_F(Precompile, CompilesTheRuntimeLibraryAndThenTheApplication) {
    install_python_standin(layout_.runtime_dir);
    install_standin_lib(layout_.runtime_dir);

    EXPECT_EQ(run(), (std::vector<std::string>{OPTIMIZING, OPTIMIZING}));
    EXPECT_EQ(python_calls(layout_.runtime_dir),
              (std::vector<std::string>{compile_call(layout_.runtime_dir / "Lib"),
                                        compile_call(layout_.app_dir)}));
    EXPECT_TRUE(compiled(layout_.runtime_dir / "Lib", "standin_alpha"));
    EXPECT_TRUE(compiled(layout_.runtime_dir / "Lib" / "standin_pkg", "beta"));
    EXPECT_TRUE(compiled(layout_.app_dir, "main_user"));
    EXPECT_TRUE(compiled(layout_.app_dir / "screens", "start"));
}

TEST_F(Precompile, WithoutLibOnlyTheApplicationAndOneStatus) {
    install_python_standin(layout_.runtime_dir);
    put_file(layout_.runtime_dir / "Lib", "not a folder");

    EXPECT_EQ(run(), std::vector<std::string>{OPTIMIZING});
    EXPECT_EQ(python_calls(layout_.runtime_dir),
              std::vector<std::string>{compile_call(layout_.app_dir)});
    EXPECT_TRUE(compiled(layout_.app_dir / "screens", "start"));
}

TEST_F(Precompile, WithoutPythonNothingRunsAndNoStatus) {
    fs::create_directories(layout_.runtime_dir / "Lib");
    put_file(layout_.runtime_dir / "Lib" / "os.py", "X = 1\n");

    EXPECT_EQ(run(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(layout_.app_dir / "__pycache__"));
    EXPECT_FALSE(fs::exists(layout_.runtime_dir / "Lib" / "__pycache__"));
}

TEST_F(Precompile, AHungCompilerIsKilledAtTheLimitWithItsHelpersAndTheNextTargetFollows) {
    // For the Lib target the stand-in starts a helper that never ends and waits for it.
    install_python_standin(
        layout_.runtime_dir,
        "case \"$*\" in *\"/Lib\") sleep 600 & echo $! > \"$(dirname \"$0\")/hung.pid\"; "
        "wait; exit 1;; esac");
    install_standin_lib(layout_.runtime_dir);

    // The limit holds for each run, so it must leave the healthy second run (a Python
    // start and a compile, on a loaded machine) enough time of its own.
    constexpr auto limit = 5s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(limit), (std::vector<std::string>{OPTIMIZING, OPTIMIZING}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
    EXPECT_FALSE(compiled(layout_.runtime_dir / "Lib", "standin_alpha"));
    EXPECT_TRUE(compiled(layout_.app_dir / "screens", "start"));

    long helper = 0;
    std::ifstream(layout_.runtime_dir / "hung.pid") >> helper;
    ASSERT_GT(helper, 0);
    // Killed with the group; it may linger as a zombie until its new parent reaps it.
    EXPECT_TRUE(eventually([&] { return not_running(helper); }))
        << "the compiler's helper outlived the kill";
}

TEST_F(Precompile, ACompilerErrorIsIgnored) {
    install_python_standin(layout_.runtime_dir);
    install_standin_lib(layout_.runtime_dir);
    put_file(layout_.app_dir / "broken.py", "def broken(:\n");

    EXPECT_EQ(run(), (std::vector<std::string>{OPTIMIZING, OPTIMIZING}));
    EXPECT_EQ(python_calls(layout_.runtime_dir).size(), 2u);
    EXPECT_FALSE(compiled(layout_.app_dir, "broken"));
    EXPECT_TRUE(compiled(layout_.app_dir, "main_user"));
    EXPECT_TRUE(compiled(layout_.runtime_dir / "Lib", "standin_alpha"));
}

}  // namespace
}  // namespace talvero::test
