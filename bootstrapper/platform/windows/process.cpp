// Windows: children started with CreateProcessW (no shell, no PATH search),
// without a console window, with a UTF-16 environment block built from the
// given entries, and the browser opened through the shell.
#include "platform/process.h"

#include "platform/windows/command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf.h"

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <system_error>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(DWORD err, const std::string& what) {
    throw std::system_error(static_cast<int>(err), std::system_category(), what);
}

// NAME=value entries, each ended by a NUL, the block ended by one more. An empty
// entry or one holding a NUL would end the block early or add an entry, so it is
// refused rather than passed on.
std::wstring environment_block(const std::vector<std::string>& entries) {
    std::wstring block;
    for (const auto& entry : entries) {
        if (entry.empty() || entry.find('\0') != std::string::npos)
            fail(ERROR_INVALID_PARAMETER, "environment entry is empty or holds a NUL");
        block += win::to_utf16(entry);
        block += L'\0';
    }
    // An empty block is two NULs as well.
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// A job that the child and every process it starts belong to, so kill_and_wait
// ends the whole tree (compileall's worker processes). It does not kill on
// close: dropping the handle leaves the children running, as on POSIX.
win::UniqueHandle make_job() {
    win::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) fail(GetLastError(), "CreateJobObjectW");
    return job;
}

}  // namespace

struct Child::Impl {
    win::UniqueHandle process;
    win::UniqueHandle job;  // none for a child that is to outlive the launcher
    DWORD pid = 0;
    std::optional<int> status;  // set once the child has ended

    std::optional<int> exit_code_if_ended(DWORD wait_ms) {
        if (status) return status;
        const DWORD r = WaitForSingleObject(process.get(), wait_ms);
        if (r == WAIT_TIMEOUT) return std::nullopt;
        if (r != WAIT_OBJECT_0) fail(GetLastError(), "WaitForSingleObject");
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code)) fail(GetLastError(), "GetExitCodeProcess");
        status = static_cast<int>(code);
        return status;
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
// Closing the handles neither waits for nor ends the child; Windows keeps no zombie.
Child::~Child() = default;

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    if (!impl_) throw std::logic_error("wait_for on an empty Child");
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        // One wait is below INFINITE (0xFFFFFFFF ms); longer limits take several.
        const auto slice = std::clamp<long long>(left.count(), 0, 86'400'000);
        if (auto code = impl_->exit_code_if_ended(static_cast<DWORD>(slice))) return code;
        if (left.count() <= slice) return std::nullopt;
    }
}

void Child::kill_and_wait() noexcept {
    if (!impl_ || impl_->status) return;
    if (!impl_->job || !TerminateJobObject(impl_->job.get(), 1))
        TerminateProcess(impl_->process.get(), 1);
    try {
        impl_->exit_code_if_ended(INFINITE);
    } catch (const std::exception&) {
        impl_->status = -1;
    }
}

long Child::id() const {
    return impl_ ? static_cast<long>(impl_->pid) : -1;
}

Child start_process(const ChildSpec& spec) {
    std::vector<std::wstring> args;
    args.reserve(spec.args.size());
    for (const auto& a : spec.args) args.push_back(win::to_utf16(a));
    const std::wstring program = spec.program.native();
    std::wstring line = win::command_line(program, args);
    std::wstring env = environment_block(spec.environment);

    auto impl = std::make_unique<Child::Impl>();
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    // A child that is to outlive the launcher belongs to no job of ours. Every
    // other one starts suspended, so that it joins its job before it can start
    // a process of its own.
    if (!spec.outlive_parent) {
        impl->job = make_job();
        flags |= CREATE_SUSPENDED;
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handle is inherited: the child gets nothing of the launcher's but its
    // environment and working folder.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, env.data(),
                        nullptr, &si, &pi))
        fail(GetLastError(), win::path_utf8(spec.program));
    impl->process.reset(pi.hProcess);
    win::UniqueHandle thread(pi.hThread);
    impl->pid = pi.dwProcessId;

    if (impl->job) {
        // Without a job (a system that refuses nesting) the child still runs;
        // kill_and_wait then ends it alone.
        if (!AssignProcessToJobObject(impl->job.get(), impl->process.get())) impl->job.reset();
        if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const DWORD err = GetLastError();
            TerminateProcess(impl->process.get(), 1);
            fail(err, "ResumeThread");
        }
    }
    return Child(std::move(impl));
}

namespace {

// Only a web address goes to the shell: given a file name or another scheme,
// ShellExecuteW would run a program or open a document instead of a browser.
bool is_web_address(std::string_view url) {
    auto starts_with = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    return starts_with("https://") || starts_with("http://");
}

}  // namespace

bool open_in_browser(const std::string& url) noexcept {
    try {
        if (!is_web_address(url)) return false;
        const std::wstring wide = win::to_utf16(url);
        // The shell may hand the address to a COM extension; it asks for COM on
        // the calling thread. On the UI thread the toolkit has it already (S_FALSE).
        const HRESULT com =
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (SUCCEEDED(com)) CoUninitialize();
        return result > 32;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace talvero::platform
