// A child for the process tests. It records what it was started with into the
// file named by ARGV_CHILD_OUT, as NUL-ended UTF-8 items:
//   exe=<its own path>, arg=<each argument after the program>,
//   env=NAME=value for each name in ARGV_CHILD_ENV (comma-separated) that is set,
//   grandchild=<id> in tree mode.
// The arguments come from GetCommandLineW through CommandLineToArgvW, the parser
// the runtime's python.exe follows. ARGV_CHILD_MODE: "record" (the default)
// exits with the number of arguments; "sleep" records, then sleeps; "tree"
// starts a sleeping copy of itself, records its id, then sleeps.
#include "platform/output_file.h"
#include "platform/system.h"
#include "platform/windows/utf.h"

#include "platform/windows/windows_api.h"

#include <shellapi.h>

#include <optional>
#include <string>

namespace {

using talvero::platform::win::to_utf8;

constexpr DWORD SLEEP_LIMIT_MS = 120'000;  // a child nobody kills still goes away

std::optional<std::wstring> variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(n);
    return value;
}

void add(std::string& record, const std::string& item) {
    record += item;
    record += '\0';
}

DWORD start_sleeping_copy() {
    SetEnvironmentVariableW(L"ARGV_CHILD_MODE", L"sleep");
    SetEnvironmentVariableW(L"ARGV_CHILD_OUT", nullptr);
    std::wstring self = talvero::platform::running_executable().native();
    std::wstring line = L"\"" + self + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

}  // namespace

int main() {
    try {
        const std::wstring mode = variable(L"ARGV_CHILD_MODE").value_or(L"record");
        const std::optional<std::wstring> out = variable(L"ARGV_CHILD_OUT");
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        if (!argv) return 200;

        std::string record;
        add(record, "exe=" + to_utf8(talvero::platform::running_executable().native()));
        for (int i = 1; i < argc; ++i) add(record, "arg=" + to_utf8(argv[i]));
        LocalFree(argv);
        const std::wstring names = variable(L"ARGV_CHILD_ENV").value_or(L"");
        for (std::size_t start = 0; start < names.size();) {
            std::size_t end = names.find(L',', start);
            if (end == std::wstring::npos) end = names.size();
            const std::wstring name = names.substr(start, end - start);
            if (auto value = variable(name.c_str()))
                add(record, "env=" + to_utf8(name + L"=" + *value));
            start = end + 1;
        }
        if (mode == L"tree") add(record, "grandchild=" + std::to_string(start_sleeping_copy()));

        if (out) {
            // Written under another name and renamed, so a waiting test never reads half of it.
            const std::wstring tmp = *out + L".part";
            talvero::platform::OutputFile file{std::filesystem::path(tmp)};
            file.write(record);
            file.close();
            if (!MoveFileExW(tmp.c_str(), out->c_str(), MOVEFILE_REPLACE_EXISTING)) return 201;
        }
        if (mode != L"record") Sleep(SLEEP_LIMIT_MS);
        return argc - 1;
    } catch (...) {
        return 202;
    }
}
