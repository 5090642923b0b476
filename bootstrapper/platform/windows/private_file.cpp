// Windows: the file lives in the user's profile, whose inherited access list
// already admits only the user (and the system), so no access list is set here.
#include "platform/private_file.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(DWORD err, const char* what, const std::filesystem::path& file) {
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            std::string(what) + " " + file.string());
}

class FileHandle {
public:
    explicit FileHandle(HANDLE h) : h_(h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }
    bool close() {
        const BOOL ok = CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        return ok != 0;
    }

private:
    HANDLE h_;
};

}  // namespace

bool write_private_file(const std::filesystem::path& file, std::string_view bytes,
                        Existing existing) {
    const DWORD disposition = existing == Existing::keep ? CREATE_NEW : CREATE_ALWAYS;
    FileHandle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (existing == Existing::keep && err == ERROR_FILE_EXISTS) return false;
        fail(err, "cannot open", file);
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h.get(), p, chunk, &written, nullptr)) fail(GetLastError(), "cannot write", file);
        p += written;
        left -= written;
    }
    if (!h.close()) fail(GetLastError(), "cannot close", file);
    return true;
}

}  // namespace talvero::platform
