// Windows: a .exe child through CreateProcessW with its output on two pipes; any
// other program is a Linux one, run by the host bridge on the Linux side of Wine
// with its path arguments in Linux form (it gets the host's environment).
#include "child_process.h"

#include "host_bridge.h"
#include "platform/system.h"
#include "platform/windows/command_line.h"
#include "platform/windows/utf.h"

#include <windows.h>

#include <psapi.h>  // after windows.h, whose types it uses

#include <algorithm>
#include <cwctype>
#include <system_error>
#include <thread>

namespace talvero::test {

namespace {

namespace win = platform::win;

// Takes the thread's last error, so it must directly follow the failed call.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Closes what it holds when destroyed or reset. Null and INVALID_HANDLE_VALUE both count as empty,
// because CreateFileW reports failure with the latter.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE v = nullptr) {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = v;
    }
};

// A pipe whose write end the child inherits.
struct Pipe {
    Handle read, write;
    Pipe() {
        // TRUE makes both ends inheritable; the read end is taken back below.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &sa, 0)) fail("CreatePipe");
        // Both ends are stored before the next call that can fail, so an exception from it still
        // closes them.
        read.reset(r);
        write.reset(w);
        // If the child inherited the read end too, it would hold a reader of its own output, and
        // its writes could block on a full pipe after this process had closed its end.
        if (!SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) fail("SetHandleInformation");
    }
};

// Builds the form CreateProcessW expects: A=1 and B=2 become A=1, a null, B=2, a null and one more
// null to end the block. An empty list still needs two nulls, hence the extra one.
std::wstring environment_block(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const auto& e : entries) {
        block += win::to_utf16(e);
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// Decides by the extension alone, in any letter case; the file is not opened.
bool is_windows_program(const std::filesystem::path& program) {
    std::wstring ext = program.extension().native();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return ext == L".exe";
}

ChildRun run_on_host(const std::filesystem::path& program, const ChildOptions& options) {
    // A Linux path (the Linux build's tools) is already the host's name of it.
    const std::string generic = program.generic_string();
    // Anything not starting with a slash is a Windows path and is translated first.
    std::vector<std::string> argv{generic.starts_with("/") ? generic : host::unix_path(program)};
    for (const auto& a : options.args) argv.push_back(host::unix_argument(a));
    // Only the arguments and the limit are passed on. The environment in the options is not used
    // here, and peak_rss_kib stays 0.
    const host::HostRun r = host::run(argv, options.limit);
    ChildRun run;
    run.exit_code = r.exit_code;
    run.killed_at_limit = r.killed_at_limit;
    run.out = r.out;
    run.err = r.err;
    run.elapsed = r.elapsed;
    return run;
}

}  // namespace

ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options) {
    if (!is_windows_program(program)) {
        // The host run is a single call that returns when it is over, with no point at which to
        // check a condition, so the request is refused before anything starts.
        if (options.done_when) {
            throw std::invalid_argument("run_child: done_when needs a Windows program");
        }
        return run_on_host(program, options);
    }
    using Clock = std::chrono::steady_clock;
    Pipe out, err;
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
    // The file was opened without security attributes, so its handle is not inheritable until this
    // call makes it so; the child needs it as stdin.
    SetHandleInformation(nul.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

    std::vector<std::wstring> args;
    for (const auto& a : options.args) args.push_back(win::to_utf16(a));
    // Windows passes one command line instead of an argument list. It must stay a writable buffer,
    // since CreateProcessW may change it in place.
    std::wstring line = win::command_line(program.native(), args);
    std::wstring env = environment_block(options.environment);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul.h;
    si.hStdOutput = out.write.h;
    si.hStdError = err.write.h;
    PROCESS_INFORMATION pi{};
    const auto start = Clock::now();
    // TRUE lets the child inherit the three standard handles. The flag for a Unicode environment
    // is required because the block is UTF-16.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env.data(), nullptr, &si,
                        &pi)) {
        fail("CreateProcessW");
    }
    Handle process(pi.hProcess);
    CloseHandle(pi.hThread);
    // While this process held a write end, a pipe would never report that it is broken, and the
    // final drain would run its full two seconds.
    out.write.reset();
    err.write.reset();

    ChildRun run;
    // Both pipes read without blocking, between waits; open says which still are.
    bool open[2] = {true, true};
    HANDLE streams[2] = {out.read.h, err.read.h};
    std::string* sinks[2] = {&run.out, &run.err};
    // Reads only what PeekNamedPipe says is there, so it does not block: 10000 waiting bytes are
    // taken as 4096, 4096 and 1808. A failed peek means the writers are gone and the pipe is
    // empty, which closes the stream for good.
    auto drain = [&] {
        for (int i = 0; i < 2; ++i) {
            while (open[i]) {
                DWORD avail = 0;
                if (!PeekNamedPipe(streams[i], nullptr, 0, nullptr, &avail, nullptr)) {
                    open[i] = false;
                    break;
                }
                if (avail == 0) break;
                char buf[4096];
                DWORD n = 0;
                if (!ReadFile(streams[i], buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) ||
                    n == 0) {
                    open[i] = false;
                    break;
                }
                sinks[i]->append(buf, n);
            }
        }
    };

    const auto deadline = start + options.limit;
    bool ended = false;
    while (true) {
        // Has to happen on every turn: a child that fills a pipe nobody reads would stall and
        // never end.
        drain();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            run.killed_at_limit = true;
            break;
        }
        // Waits 10 ms at most, so that output and the condition are looked at often; a child that
        // ends wakes it sooner.
        if (WaitForSingleObject(process.h, static_cast<DWORD>(std::min<long long>(
                                               10, left.count()))) == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        // Leaves ended false, so the child is terminated below while killed_at_limit stays false.
        if (options.done_when && options.done_when()) break;
    }
    if (!ended) {
        TerminateProcess(process.h, 1);
        // TerminateProcess only starts the ending; the wait makes sure the process is gone before
        // its figures are read and the caller goes on.
        WaitForSingleObject(process.h, INFINITE);
    }
    // Taken before the last drain, whose wait of up to two seconds is not part of the child's run.
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // The rest of the output; a process the child started and left running may hold
    // the pipes open, so this ends after a while whatever they hold.
    const auto until = Clock::now() + std::chrono::seconds(2);
    while ((open[0] || open[1]) && Clock::now() < until) {
        drain();
        if (open[0] || open[1]) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    PROCESS_MEMORY_COUNTERS counters{};
    // Works after the exit too, because the process handle is still open. The peak comes in bytes
    // and is kept in KiB.
    if (GetProcessMemoryInfo(process.h, &counters, sizeof counters)) {
        run.peak_rss_kib = static_cast<long>(counters.PeakWorkingSetSize / 1024);
    }
    // A terminated child would show the 1 given to TerminateProcess, which is not its own answer,
    // so the code is read only after a natural end. Codes above the int range turn negative:
    // 0xC0000005 becomes -1073741819.
    if (ended) {
        DWORD code = 0;
        if (GetExitCodeProcess(process.h, &code)) run.exit_code = static_cast<int>(code);
    }
    return run;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return env;
    // The block is a run of null-terminated strings closed by an empty one; each step skips a
    // string and its null.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
        const std::string entry = win::to_utf8(e);
        bool drop = false;
        for (const auto& name : names) {
            // The length test keeps the index in range, and the equals sign at that place means
            // the whole name is compared. The match follows Windows naming, so removing PATH drops
            // Path=x as well.
            if (entry.size() > name.size() && entry[name.size()] == '=' &&
                platform::same_variable_name(entry.substr(0, name.size()), name)) {
                drop = true;
            }
        }
        if (!drop) env.push_back(entry);
    }
    // Each entry was copied into a string of its own, so the block can be released before the list
    // is returned.
    FreeEnvironmentStringsW(block);
    return env;
}

}  // namespace talvero::test
