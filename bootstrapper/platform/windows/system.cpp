// Windows: base directory, running executable, line end, environment. Every
// text crosses the system boundary as UTF-16, and no buffer is bounded by
// MAX_PATH: each grows to the size the call asks for.
#include "platform/system.h"
#include "platform/path_text.h"

#include "platform/windows/handle.h"
#include "platform/windows/utf.h"

#include <shlobj.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace talvero::platform {

namespace {

// The process's own copy of a variable (the one SetEnvironmentVariableW changes
// and children inherit); nullopt when it is not set.
std::optional<std::wstring> variable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n =
            GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminating NUL: the size needed
    }
}

struct CoTaskMemDeleter {
    void operator()(wchar_t* p) const noexcept { CoTaskMemFree(p); }
};

std::optional<std::filesystem::path> profile_folder() {
    wchar_t* raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DONT_VERIFY, nullptr, &raw);
    std::unique_ptr<wchar_t, CoTaskMemDeleter> owned(raw);
    if (SUCCEEDED(hr) && raw && *raw) return std::filesystem::path(raw);
    if (auto profile = variable(L"USERPROFILE"); profile && !profile->empty()) return *profile;
    return std::nullopt;
}

}  // namespace

std::filesystem::path base_directory() {
    // An empty APPDATA counts as unset rather than putting the installation into
    // the working folder.
    if (auto appdata = variable(L"APPDATA"); appdata && !appdata->empty()) return *appdata;
    if (auto profile = profile_folder()) return *profile;
    return std::filesystem::current_path();
}

std::filesystem::path running_executable() {
    // Paths reach 32767 characters; the call truncates silently into a buffer
    // that is too small, so a result that fills the buffer is tried again larger.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "GetModuleFileNameW");
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        if (buffer.size() >= 65536)
            throw std::system_error(ERROR_INSUFFICIENT_BUFFER, std::system_category(),
                                    "GetModuleFileNameW");
        buffer.resize(buffer.size() * 2);
    }
}

bool same_variable_name(std::string_view a, std::string_view b) {
    // The system compares names ordinally without regard to case.
    const std::wstring wa = win::to_utf16(a), wb = win::to_utf16(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

std::string path_text(const std::filesystem::path& p) {
    return win::path_utf8(p);
}

std::string_view text_line_end() {
    return "\r\n";
}

std::string os_version() noexcept {
    // GetVersionEx reports what the program's manifest claims to support;
    // RtlGetVersion reports the system itself.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    try {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (!ntdll) return "Windows";
        const auto get_version = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (!get_version || get_version(&info) != 0) return "Windows";
        return "Windows " + std::to_string(info.dwMajorVersion) + "." +
               std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
    } catch (const std::exception&) {
        return "Windows";
    }
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    if (localtime_s(&local, &t) != 0) throw std::runtime_error("local time unavailable");
    return local;
}

// The C runtime reads the zone once; there is nothing to pin.
void pin_local_time_zone() noexcept {}

std::vector<std::string> current_environment() {
    struct BlockDeleter {
        void operator()(wchar_t* p) const noexcept { FreeEnvironmentStringsW(p); }
    };
    std::unique_ptr<wchar_t, BlockDeleter> block(GetEnvironmentStringsW());
    if (!block)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "GetEnvironmentStringsW");
    std::vector<std::string> env;
    // NAME=value entries, each ended by a NUL; an empty entry ends the block.
    for (const wchar_t* e = block.get(); *e; e += std::wcslen(e) + 1) {
        try {
            env.push_back(win::to_utf8(e));
        } catch (const std::system_error&) {
            // A value that is not valid UTF-16 has no UTF-8 form; it is left out
            // rather than handed on altered.
        }
    }
    return env;
}

}  // namespace talvero::platform
