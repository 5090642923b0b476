/*
 * Looks after the launcher's own executable on Windows: names its release, tells whether a file is
 * a 64-bit Windows program, swaps a new one in and records the new version in the uninstall entry.
 * The functions share no state, so the caller sets the order. replace_program moves the file it is
 * given without looking inside, so is_program_of_own_kind belongs before it. The check and the
 * registry update report failure as false, while the swap throws.
 */
#include "platform/own_program.h"

#include "platform/file_ops.h"
#include "platform/windows/utf.h"
#include "platform/windows/windows_api.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace talvero::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* UNINSTALL_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Talvero";

// The PE header lies where the DOS header's e_lfanew says, within the first pages.
constexpr std::uint32_t MAX_PE_OFFSET = 4096;

// Least significant byte first, so the loop runs from the last byte down: 64 86 gives 0x86, then
// 0x8664. The caller keeps at + n within the buffer and n at 4 or less.
std::uint32_t little(const std::vector<unsigned char>& b, std::size_t at, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | b[at + i];
    return v;
}

// A folder's text without trailing separators, for comparing two spellings of it.
std::wstring folder_text(std::wstring text) {
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    // Stopping at three characters keeps a root such as "C:\" whole.
    return text;
}

}  // namespace

ProgramRelease own_program_release() noexcept {
    return {"Talvero.exe", "windows_sha256"};
}

fs::path old_program_path(const fs::path& program) {
    // Talvero.exe becomes Talvero.old.exe in the same folder, so moving it there stays on one
    // volume.
    fs::path old = program.parent_path() / program.stem();
    old += L".old";
    old += program.extension();
    return old;
}

bool is_program_of_own_kind(const fs::path& file) noexcept {
    try {
        std::ifstream in(file, std::ios::binary);
        // Room for a PE header at the highest offset allowed: signature 4, COFF header 20, Magic
        // 2.
        std::vector<unsigned char> b(MAX_PE_OFFSET + 4 + 20 + 2);
        in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got < 0x40 || b[0] != 'M' || b[1] != 'Z') return false;
        const std::uint32_t pe = little(b, 0x3C, 4);
        // The first test also keeps the sum from wrapping in 32 bits: 0xFFFFFFF0 + 26 would be 10
        // and pass the second.
        if (pe > MAX_PE_OFFSET || pe + 4 + 20 + 2 > got) return false;
        if (b[pe] != 'P' || b[pe + 1] != 'E' || b[pe + 2] != 0 || b[pe + 3] != 0) return false;
        // COFF header: Machine, ..., Characteristics; then the optional header's Magic.
        const std::uint32_t machine = little(b, pe + 4, 2);
        const std::uint32_t characteristics = little(b, pe + 4 + 18, 2);
        const std::uint32_t magic = little(b, pe + 4 + 20, 2);
        constexpr std::uint32_t MACHINE_AMD64 = 0x8664;
        constexpr std::uint32_t EXECUTABLE_IMAGE = 0x0002;
        constexpr std::uint32_t DLL = 0x2000;
        constexpr std::uint32_t PE32_PLUS = 0x20B;
        return machine == MACHINE_AMD64 && (characteristics & EXECUTABLE_IMAGE) != 0 &&
               (characteristics & DLL) == 0 && magic == PE32_PLUS;
    } catch (...) {
        return false;
    }
}

// Returns how long no file stood under the program's name, measured between the two renames.
std::chrono::microseconds replace_program(const fs::path& program, const fs::path& fresh,
                                          const fs::path& old) {
    using Clock = std::chrono::steady_clock;
    remove_path(old);
    rename_path(program, old);
    const auto emptied = Clock::now();
    try {
        rename_path(fresh, program);
    } catch (...) {
        // Puts the old program back, so a failed swap still leaves one to start.
        rename_path(old, program);
        throw;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - emptied);
}

bool set_uninstall_display_version(const fs::path& program, std::string_view version) noexcept {
    try {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, UNINSTALL_KEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                          &key) != ERROR_SUCCESS) {
            return false;
        }
        struct Closer {
            HKEY k;
            ~Closer() { RegCloseKey(k); }
        } closer{key};

        std::array<wchar_t, 4096> location{};
        // Holds back one element of the zeroed array, so the text stays terminated.
        DWORD size = sizeof location - sizeof(wchar_t);
        if (RegGetValueW(key, nullptr, L"InstallLocation", RRF_RT_REG_SZ, nullptr, location.data(),
                         &size) != ERROR_SUCCESS) {
            return false;
        }
        const std::wstring installed = folder_text(location.data());
        const std::wstring own = folder_text(program.parent_path().wstring());
        // An entry for a copy in another folder is left alone; case is ignored.
        if (CompareStringOrdinal(installed.c_str(), static_cast<int>(installed.size()), own.c_str(),
                                 static_cast<int>(own.size()), TRUE) != CSTR_EQUAL) {
            return false;
        }
        const std::wstring text = win::to_utf16(version);
        // The size counts the terminator: "1.2.3" takes 12 bytes.
        const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        return RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(text.c_str()), bytes) == ERROR_SUCCESS;
    } catch (...) {
        return false;
    }
}

}  // namespace talvero::platform
