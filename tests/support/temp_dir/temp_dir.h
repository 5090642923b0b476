// A fresh folder under the system's temporary directory, removed (with its
// contents, errors ignored) when the object goes.
#pragma once

#ifdef _WIN32
#include "temp_folder_windows.h"
#else
#include "temp_folder_posix.h"
#endif
#include "file_io.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace talvero::test {

class TempDir {
public:
    TempDir() : TempDir("talvero-test-") {}
    explicit TempDir(std::string_view name_start) : path_(make_temp_folder(name_start)) {}
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

}  // namespace talvero::test
