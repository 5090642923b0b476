// The POSIX side of the launcher's own program: which files count as a program of
// its kind, and the replacement that leaves a whole program at its path throughout.
#include "platform/own_program.h"
#include "platform/system.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using talvero::test::read_file;
using talvero::test::write_file;

// The running program's first bytes with one byte changed: a header of another kind.
std::string own_head_with(const std::string& own, std::size_t at, char value) {
    std::string head = own.substr(0, 4096);
    head[at] = value;
    return head;
}

TEST(OwnProgramKind, IsAnElfExecutableOfTheRunningProgramsClassByteOrderAndMachine) {
    const talvero::test::TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    };
    const std::string own = read_file(talvero::platform::running_executable());
    const std::vector<Case> cases = {
        {"the running program", own, true},
        {"its headers alone", own.substr(0, 64), true},
        {"32-bit class", own_head_with(own, 4, 1), false},
        {"big-endian", own_head_with(own, 5, 2), false},
        {"another machine", own_head_with(own, 18, 0x28), false},  // EM_ARM, in the low byte
        {"a relocatable object (ET_REL)", own_head_with(own, 16, 1), false},
        {"a core file (ET_CORE)", own_head_with(own, 16, 4), false},
        {"a script", "#!/bin/sh\nexit 0\n", false},
        {"a PE program", "MZ\x90\0\3\0\0\0" + std::string(120, '\0'), false},
        {"cut inside the header", own.substr(0, 19), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "candidate";
        write_file(file, c.bytes);
        EXPECT_EQ(talvero::platform::is_program_of_own_kind(file), c.want) << c.name;
    }
    EXPECT_FALSE(talvero::platform::is_program_of_own_kind(dir.path() / "absent"));
    EXPECT_FALSE(talvero::platform::is_program_of_own_kind(dir.path())) << "a folder";
}

TEST(OwnProgramReplace, KeepsTheOldBuildBesideAndPutsTheNewOneInOneStep) {
    const talvero::test::TempDir dir;
    const fs::path program = dir.path() / "talvero";
    const fs::path fresh = dir.path() / "talvero.new";
    const fs::path old = talvero::platform::old_program_path(program);
    EXPECT_EQ(old, dir.path() / "talvero.old");
    write_file(program, "old build");
    write_file(old, "an older left-over");
    write_file(fresh, "new build");

    const auto empty_for = talvero::platform::replace_program(program, fresh, old);

    EXPECT_EQ(empty_for.count(), 0) << "the path never stands empty";
    EXPECT_EQ(read_file(program), "new build");
    EXPECT_EQ(read_file(old), "old build");
    EXPECT_FALSE(fs::exists(fresh));

    // Nothing to put in place: the program stays, and the failure is said.
    EXPECT_THROW(talvero::platform::replace_program(program, dir.path() / "missing", old),
                 fs::filesystem_error);
    EXPECT_EQ(read_file(program), "new build");
    EXPECT_FALSE(talvero::platform::set_uninstall_display_version(program, "1.0.0.0"));
}

}  // namespace
