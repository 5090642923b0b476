#include "platform/output_file.h"

#include <string>
#include <system_error>

#include <windows.h>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            std::string(what) + " " + file.string());
}

}  // namespace

struct OutputFile::Impl {
    std::filesystem::path file;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

OutputFile::OutputFile(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    impl_->handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->handle == INVALID_HANDLE_VALUE) fail("cannot create", file);
}

OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;

OutputFile::~OutputFile() {
    if (impl_ && impl_->handle != INVALID_HANDLE_VALUE) CloseHandle(impl_->handle);
}

void OutputFile::write(std::span<const char> bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD piece = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(impl_->handle, p, piece, &written, nullptr)) fail("cannot write", impl_->file);
        p += written;
        left -= written;
    }
}

void OutputFile::sync() {
    if (!FlushFileBuffers(impl_->handle)) fail("cannot sync", impl_->file);
}

void OutputFile::close() {
    if (impl_->handle == INVALID_HANDLE_VALUE) return;
    HANDLE handle = impl_->handle;
    impl_->handle = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) fail("cannot close", impl_->file);
}

// NTFS journals the rename itself; there is no folder handle to flush.
void sync_directory(const std::filesystem::path&) {}

}  // namespace talvero::platform
