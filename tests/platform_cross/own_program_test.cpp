// The Windows side of the launcher's own program: which files count as a PE x86-64
// program, the replacement of a running program by two renames, and the uninstall
// entry's version, which follows only the installed program.
#include "cross_support.h"

#include "platform/file_ops.h"
#include "platform/own_program.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/windows/windows_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace talvero::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent folders and truncates a file already there, so a second put to one path
// leaves just the new bytes. The stream is a temporary that closes at the semicolon; the bytes can
// be read back by the next statement.
void put(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The running program's headers with a 16-bit field of the PE header changed.
std::string own_head_with(const std::string& own, std::size_t from_pe, std::uint16_t value) {
    // The first 4096 bytes must hold the PE header and the changed field. from_pe counts from the
    // PE signature: 4 is the machine, 4 + 18 the characteristics, 4 + 20 the magic of the optional
    // header.
    std::string head = own.substr(0, 4096);
    // The offset of the PE header, low byte first, from its low two bytes. Without the unsigned
    // casts a byte such as 0xF8 would be sign-extended and spoil the sum: F8 00 must give 248.
    const auto pe = static_cast<std::size_t>(static_cast<unsigned char>(head[0x3C]) |
                                             static_cast<unsigned char>(head[0x3D]) << 8);
    // Little-endian as well: 0x014C is stored as 4C 01.
    head[pe + from_pe] = static_cast<char>(value & 0xFF);
    head[pe + from_pe + 1] = static_cast<char>(value >> 8);
    return head;
}

TEST(OwnProgramKind, IsAPeImageForX8664ThatIsNoDll) {
    const TempDir dir;
    const std::string own = read_file(platform::running_executable());
    struct Case {
        const char* name;
        std::string bytes;
        bool want;
    };
    // Each altered header differs from the accepted one in a single field, so a wrong answer
    // points at one check. In the characteristics 0x2000 marks a DLL and 0x0002 an executable
    // image: 0x2022 has both, 0x0020 neither. The ELF literal is split because \x7f would
    // otherwise swallow the E as a further hex digit. The DOS header is cut just before the offset
    // field at 0x3C.
    const std::vector<Case> cases = {
        {"the running program", own, true},
        {"its headers alone", own.substr(0, 4096), true},
        {"an i386 program", own_head_with(own, 4, 0x014C), false},
        {"an ARM64 program", own_head_with(own, 4, 0xAA64), false},
        {"a DLL", own_head_with(own, 4 + 18, 0x2022), false},
        {"not an executable image", own_head_with(own, 4 + 18, 0x0020), false},
        {"PE32, not PE32+", own_head_with(own, 4 + 20, 0x010B), false},
        {"an ELF program",
         "\x7f"
         "ELF\2\1\1" +
             std::string(120, '\0'),
         false},
        {"cut inside the DOS header", own.substr(0, 0x3C), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        const fs::path file = dir.path() / "candidate.exe";
        put(file, c.bytes);
        EXPECT_EQ(platform::is_program_of_own_kind(file), c.want) << c.name;
    }
}

// scanner.exe copied to `program` and started: a running program at that path.
platform::Child start_running(const fs::path& program, const fs::path& folder) {
    // copy_file throws when the target exists, so program must be a free path in an existing
    // folder.
    fs::copy_file(platform::running_executable().parent_path() / "scanner.exe", program);
    const fs::path held = folder / "held.txt";
    const fs::path ready = folder / "ready.txt";
    put(held, "x");
    platform::Child child = platform::start_process(
        {program,
         {"hold", platform::path_text(held), "20000", platform::path_text(ready)},
         platform::current_environment()});
    // Callers rename the program next, which proves something only once it runs. This is EXPECT
    // because a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(wait_for_file(ready, 20s)) << "the program did not start";
    return child;
}

TEST(OwnProgramReplace, RenamesTheRunningProgramAsideAndTheNewOneIntoItsPlace) {
    const TempDir dir;
    const fs::path program = dir.path() / "Talvero.exe";
    const fs::path old = platform::old_program_path(program);
    EXPECT_EQ(old, dir.path() / "Talvero.old.exe");
    platform::Child running = start_running(program, dir.path());
    // Read before the replacement, to recognise the same program later under its new name.
    const std::string running_bytes = read_file(program);
    // The aside name is occupied beforehand, so the replacement has to cope with what an earlier
    // one left there.
    put(old, "an older left-over");
    put(dir.path() / "Talvero.exe.new", "new build");

    const auto empty_for = platform::replace_program(program, dir.path() / "Talvero.exe.new", old);

    EXPECT_EQ(read_file(program), "new build");
    EXPECT_EQ(read_file(old), running_bytes);
    // Between the two renames no file stands at the program's path, hence the bound on the
    // returned duration.
    EXPECT_LT(empty_for, 2s);
    // Nothing to put in place: the program is renamed back.
    EXPECT_THROW(platform::replace_program(program, dir.path() / "missing.exe", old),
                 fs::filesystem_error);
    EXPECT_EQ(read_file(program), "new build");
    // Must come before dir is destroyed: Windows does not delete the image of a running program,
    // and dropping a Child does not end its process.
    running.kill_and_wait();
}

class UninstallEntry : public ::testing::Test {
protected:
    static constexpr const wchar_t* KEY =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Talvero";
    // Runs after a failed assertion too, so no entry is left for the next run. The result is
    // ignored, as the key may not exist.
    void TearDown() override { RegDeleteKeyW(HKEY_CURRENT_USER, KEY); }

    void make_entry(const fs::path& location) const {
        HKEY key = nullptr;
        // Opens the key if it exists, so a second call overwrites both values and puts the version
        // back to 0.9.0.0. A failed ASSERT here leaves only this helper, not the calling test.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        const std::wstring text = location.wstring();
        RegSetValueExW(key, L"InstallLocation", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        const std::wstring old_version = L"0.9.0.0";
        RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(old_version.c_str()),
                       static_cast<DWORD>((old_version.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    static std::wstring shown_version() {
        wchar_t text[64] = {};
        // In bytes, not characters. A missing value, another type or a text too long for the
        // buffer all come back as "(none)".
        DWORD size = sizeof text;
        if (RegGetValueW(HKEY_CURRENT_USER, KEY, L"DisplayVersion", RRF_RT_REG_SZ, nullptr, text,
                         &size) != ERROR_SUCCESS) {
            return L"(none)";
        }
        return text;
    }
};

TEST_F(UninstallEntry, FollowsTheInstalledProgramOnly) {
    const TempDir dir;
    // Nothing is created at this path, so the entry has to be matched without the program
    // existing.
    const fs::path program = dir.path() / "Programs" / "Talvero" / "Talvero.exe";

    // Has to run before the first make_entry, while the key is still absent.
    EXPECT_FALSE(platform::set_uninstall_display_version(program, "1.0.0.0")) << "no entry";

    make_entry(dir.path() / "Elsewhere");
    EXPECT_FALSE(platform::set_uninstall_display_version(program, "1.0.0.0"))
        << "a copy outside the installed folder";
    EXPECT_EQ(shown_version(), L"0.9.0.0");

    // The installed folder, written in other letter case and with a final separator.
    std::wstring spelled = program.parent_path().wstring() + L"\\";
    for (auto& c : spelled) c = static_cast<wchar_t>(towupper(c));
    make_entry(spelled);
    EXPECT_TRUE(platform::set_uninstall_display_version(program, "1.0.0.0"));
    EXPECT_EQ(shown_version(), L"1.0.0.0");
}

}  // namespace
}  // namespace talvero::test
