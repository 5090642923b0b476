// Small fixtures for the Windows tests: a temporary folder, a variable set for
// one test, and the record the argv child leaves (files read whole: file_io.h).
#pragma once

#include "platform/windows/handle.h"

#include "file_io.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvero::test {

// A fresh folder under the Windows temporary folder, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::wstring& name_hint = L"talvero");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) a variable of this process for one scope and
// puts the previous state back afterwards.
class ScopedVariable {
public:
    ScopedVariable(const wchar_t* name, const std::optional<std::wstring>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

// The process's own value of a variable; nullopt when unset.
std::optional<std::wstring> variable(const wchar_t* name);

// Waits, at most `limit`, for a file to exist.
bool wait_for_file(const std::filesystem::path& file, std::chrono::milliseconds limit);

// What argv_child.exe wrote: its own path, its arguments, the variables it was
// asked about, and the id of the process it started (tree mode).
struct ChildRecord {
    std::string exe;
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value, for the asked names that were set
    std::optional<unsigned long> grandchild;
};
ChildRecord read_child_record(const std::filesystem::path& file);

// argv_child.exe beside the test program.
std::filesystem::path argv_child();

}  // namespace talvero::test
