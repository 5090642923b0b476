#include "platform/output_file.h"

#include "platform/windows/handle.h"
#include "platform/windows/long_path.h"
#include "platform/windows/utf.h"

#include <string>
#include <system_error>

namespace talvero::platform {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& file) {
    const DWORD err = GetLastError();
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            std::string(what) + " " + win::path_utf8(file));
}

}  // namespace

// The handle is owned here, so a file that is moved over or destroyed closes it.
struct OutputFile::Impl {
    std::filesystem::path file;
    win::UniqueHandle handle;
};

OutputFile::OutputFile(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    impl_->handle.reset(CreateFileW(win::extended_path(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl_->handle) fail("cannot create", file);
}

OutputFile::OutputFile(const std::filesystem::path& file, std::uint64_t keep_first)
    : impl_(std::make_unique<Impl>()) {
    impl_->file = file;
    impl_->handle.reset(CreateFileW(win::extended_path(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!impl_->handle) fail("cannot open", file);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(keep_first);
    if (!SetFilePointerEx(impl_->handle.get(), at, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(impl_->handle.get())) {
        fail("cannot cut", file);
    }
}

OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

void OutputFile::write(std::span<const char> bytes) {
    if (!win::write_all(impl_->handle.get(), bytes.data(), bytes.size()))
        fail("cannot write", impl_->file);
}

void OutputFile::sync() {
    if (!FlushFileBuffers(impl_->handle.get())) fail("cannot sync", impl_->file);
}

// Each file is flushed on its own here (flush_each_file).
void OutputFile::start_writeback() noexcept {}

void OutputFile::close() {
    if (!impl_->handle) return;
    if (!CloseHandle(impl_->handle.release())) fail("cannot close", impl_->file);
}

bool flush_each_file() noexcept {
    return true;
}

// Each file was flushed as it was closed; a volume flush needs administrator rights.
void sync_file_system(const std::filesystem::path&) {}

// NTFS journals the rename itself; there is no folder handle to flush.
void sync_directory(const std::filesystem::path&) {}

}  // namespace talvero::platform
