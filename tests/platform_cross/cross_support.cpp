/*
 * Gives the Windows tests scratch folders, scoped environment variables and a reader for the
 * NUL-separated record a child process leaves. TempDir and ScopedVariable do their work in the
 * constructor and undo it in the destructor, so a test that ends early still cleans up. To read a
 * child's record, wait_for_file comes first and read_child_record second, since the latter does no
 * waiting. The environment belongs to the whole process, so ScopedVariable objects for the same
 * name must end in reverse order of their creation.
 */
#include "cross_support.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/system.h"

namespace talvero::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::wstring& name_hint) {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, base);
    // On success n leaves out the ending NUL, so MAX_PATH still fits the buffer; a larger n is the
    // size that would have been needed.
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
    // The process id separates concurrent test programs and the counter separates folders within
    // one, as in talvero-1234-0, then talvero-1234-1.
    path_ = fs::path(base) / (name_hint + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++));
    // Process ids are reused, so a folder left by an earlier run may bear this name.
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal, say of a file still open, from throwing out
    // of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::optional<std::wstring> variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    // A variable set to an empty value also gives 0, so only the error code tells it from an unset
    // one; clearing it first rules out a stale code.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(n);
    return value;
}

ScopedVariable::ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value)
    : name_(name), previous_(variable(name)) {
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedVariable::~ScopedVariable() {
    SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

bool wait_for_file(const fs::path& file, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    // The file is looked for before the clock, so even a zero limit checks once. An error from
    // exists counts as not there yet.
    while (!fs::exists(file, ec)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

ChildRecord read_child_record(const fs::path& file) {
    const std::string text = read_file(file);
    ChildRecord record;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        if (end == std::string::npos) throw std::runtime_error("record not ended by a NUL");
        const std::string item = text.substr(start, end - start);
        start = end + 1;
        // Only the first '=' splits: "env=A=b=c" gives the key "env" and the value "A=b=c". An
        // item without one becomes all key, with an empty value.
        const std::size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "exe")
            record.exe = value;
        else if (key == "arg")
            record.args.push_back(value);
        else if (key == "env")
            record.env.push_back(value);
        else if (key == "grandchild")
            record.grandchild = std::stoul(value);
        else
            throw std::runtime_error("unknown record item " + key);
    }
    return record;
}

fs::path argv_child() {
    return platform::running_executable().parent_path() / "argv_child.exe";
}

}  // namespace talvero::test
