// Windows: the file carries a protected access list with one entry, full access
// for the current user, from the moment it exists; nothing is inherited from
// the folder. A file that is replaced gets the same list before it is written.
#include "platform/private_file.h"

#include "platform/windows/handle.h"
#include "platform/windows/utf.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <system_error>
#include <vector>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(DWORD err, const char* what, const std::filesystem::path& file) {
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            std::string(what) + " " + win::path_utf8(file));
}

// "D:P(A;;FA;;;<user>)": a protected list granting the user all file rights.
win::LocalPtr<void> user_only_descriptor(const std::filesystem::path& file) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token))
        fail(GetLastError(), "cannot read the user of", file);
    win::UniqueHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        fail(GetLastError(), "cannot read the user of", file);
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    wchar_t* raw_sid = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &raw_sid))
        fail(GetLastError(), "cannot read the user of", file);
    win::LocalPtr<wchar_t> sid(raw_sid);

    const std::wstring sddl = std::wstring(L"D:P(A;;FA;;;") + sid.get() + L")";
    PSECURITY_DESCRIPTOR raw_sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &raw_sd, nullptr))
        fail(GetLastError(), "cannot restrict", file);
    return win::LocalPtr<void>(raw_sd);
}

// Gives a file that was already there the descriptor's list.
void narrow(HANDLE handle, PSECURITY_DESCRIPTOR descriptor, const std::filesystem::path& file) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD rc = SetSecurityInfo(
        handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) fail(rc, "cannot restrict", file);
}

}  // namespace

bool write_private_file(const std::filesystem::path& file, std::string_view bytes,
                        Existing existing) {
    auto descriptor = user_only_descriptor(file);
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = descriptor.get();
    sa.bInheritHandle = FALSE;

    const DWORD disposition = existing == Existing::keep ? CREATE_NEW : CREATE_ALWAYS;
    win::UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &sa,
                                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        const DWORD err = GetLastError();
        if (existing == Existing::keep && (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS))
            return false;
        fail(err, "cannot open", file);
    }
    // The attributes above apply only to a file that was created; one that was
    // already there keeps its list until it is replaced here.
    if (GetLastError() == ERROR_ALREADY_EXISTS) narrow(handle.get(), descriptor.get(), file);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD piece = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(handle.get(), p, piece, &written, nullptr))
            fail(GetLastError(), "cannot write", file);
        p += written;
        left -= written;
    }
    HANDLE h = handle.release();
    if (!CloseHandle(h)) fail(GetLastError(), "cannot close", file);
    return true;
}

struct PrivateAppendFile::Impl {
    std::filesystem::path file;
    win::UniqueHandle handle;
};

PrivateAppendFile::PrivateAppendFile(const std::filesystem::path& file)
    : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    auto descriptor = user_only_descriptor(file);
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = descriptor.get();
    sa.bInheritHandle = FALSE;
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file.
    impl_->handle = win::UniqueHandle(CreateFileW(
        file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl_->handle) fail(GetLastError(), "cannot open", file);
    if (GetLastError() == ERROR_ALREADY_EXISTS) narrow(impl_->handle.get(), descriptor.get(), file);
}

PrivateAppendFile::~PrivateAppendFile() = default;

void PrivateAppendFile::append(std::string_view bytes) {
    if (!win::write_all(impl_->handle.get(), bytes.data(), bytes.size()))
        fail(GetLastError(), "cannot write", impl_->file);
}

std::uint64_t PrivateAppendFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(impl_->handle.get(), &size))
        fail(GetLastError(), "cannot read the size of", impl_->file);
    return static_cast<std::uint64_t>(size.QuadPart);
}

}  // namespace talvero::platform
