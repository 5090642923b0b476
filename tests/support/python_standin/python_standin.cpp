// A stand-in for the runtime's python.exe on Windows.
//
//   python.exe -m compileall ARGS...  appends ARGS (one line) to python_calls.log
//                                     beside the program and exits 0.
//   python.exe SCRIPT ARGS...         writes one JSON object: when it started, its
//                                     arguments (SCRIPT first), working folder and
//                                     environment, to the file named by E2E_RECORD,
//                                     else TALVERO_TEST_RECORD, else launch_record.json
//                                     beside SCRIPT (under a temporary name, then
//                                     renamed, so a reader never sees half of it).
//   E2E_HOLD=FILE python.exe SCRIPT     the running application as Windows sees it:
//                                     holds SCRIPT open as Python does (sharing
//                                     reading and writing, not deletion) and its own
//                                     folder open without sharing deletion, writes
//                                     FILE.holding, and runs until FILE exists (at
//                                     most HOLD_LIMIT_MS); it writes no record.
#include <windows.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr DWORD HOLD_LIMIT_MS = 180'000;

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring variable(const wchar_t* name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(got);
    return value;
}

std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring folder_of(const std::wstring& file) {
    const auto cut = file.find_last_of(L"\\/");
    return cut == std::wstring::npos ? L"." : file.substr(0, cut);
}

bool write_file(const std::wstring& path, const std::string& bytes, DWORD disposition) {
    HANDLE h =
        CreateFileW(path.c_str(), disposition == OPEN_ALWAYS ? FILE_APPEND_DATA : GENERIC_WRITE,
                    FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    return ok && written == bytes.size();
}

nlohmann::json environment() {
    nlohmann::json env = nlohmann::json::object();
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        const std::wstring entry = p;
        const auto eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
        if (eq == std::wstring::npos || entry[0] == L'=') continue;
        env[utf8(entry.substr(0, eq))] = utf8(entry.substr(eq + 1));
    }
    FreeEnvironmentStringsW(block);
    return env;
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Closes the handle it was given, if any, when it goes.
struct OwnedHandle {
    explicit OwnedHandle(HANDLE handle) : h(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool open() const { return h != INVALID_HANDLE_VALUE; }
    HANDLE h;
};

int hold(const std::wstring& script, const std::wstring& release) {
    const OwnedHandle file{CreateFileW(script.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr)};
    const OwnedHandle folder{CreateFileW(own_folder().c_str(), FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    if (!file.open() || !folder.open()) {
        std::fputs("python stand-in: cannot hold the script or the folder\n", stderr);
        return 3;
    }
    if (!write_file(release + L".holding", "holding\n", CREATE_ALWAYS)) return 1;
    const ULONGLONG deadline = GetTickCount64() + HOLD_LIMIT_MS;
    while (!exists(release) && GetTickCount64() < deadline) Sleep(50);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const double started =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::wstring> args(argv + 1, argv + argc);

    if (args.size() >= 2 && args[0] == L"-m" && args[1] == L"compileall") {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + utf8(a);
        return write_file(own_folder() + L"\\python_calls.log", line + "\n", OPEN_ALWAYS) ? 0 : 1;
    }
    if (args.empty()) {
        std::fputs("python stand-in: no script\n", stderr);
        return 2;
    }

    if (const std::wstring release = variable(L"E2E_HOLD"); !release.empty()) {
        return hold(args[0], release);
    }

    std::wstring cwd(32768, L'\0');
    cwd.resize(GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));

    nlohmann::json record;
    record["started"] = started;
    record["argv"] = nlohmann::json::array();
    for (const auto& a : args) record["argv"].push_back(utf8(a));
    record["cwd"] = utf8(cwd);
    record["env"] = environment();
    const std::wstring session = variable(L"TALVERO_SESSION");
    record["session"] = session.empty() ? nlohmann::json() : nlohmann::json(utf8(session));
    const std::wstring data_dir = variable(L"TALVERO_DATA_DIR");
    record["data_dir"] = data_dir.empty() ? nlohmann::json() : nlohmann::json(utf8(data_dir));

    std::wstring target = variable(L"E2E_RECORD");
    if (target.empty()) target = variable(L"TALVERO_TEST_RECORD");
    if (target.empty()) target = folder_of(args[0]) + L"\\launch_record.json";
    const std::wstring tmp = target + L".tmp";
    if (!write_file(tmp, record.dump(), CREATE_ALWAYS)) return 1;
    return MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
