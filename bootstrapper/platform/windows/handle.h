// Owners of the Windows handles and buffers the platform layer takes from the
// system. Each releases its object in its destructor, with the call the system
// names for it.
#pragma once

#include "platform/windows/windows_api.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace talvero::platform::win {

// A kernel object handle (process, thread, job, file). Both null and
// INVALID_HANDLE_VALUE mean "none": the system uses either, call by call.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) noexcept : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ && h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = nullptr) noexcept {
        if (*this) CloseHandle(h_);
        h_ = h;
    }
    // Hands the handle over without closing it.
    HANDLE release() noexcept { return std::exchange(h_, nullptr); }

private:
    HANDLE h_ = nullptr;
};

// Memory that the system allocated with LocalAlloc (security descriptors, SID texts).
struct LocalFreeDeleter {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
template <typename T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

// Writes every byte to a file handle, in pieces WriteFile can take. False when a write
// fails, with GetLastError telling why.
inline bool write_all(HANDLE h, const char* p, std::size_t left) noexcept {
    while (left > 0) {
        const DWORD piece = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, piece, &written, nullptr)) return false;
        p += written;
        left -= written;
    }
    return true;
}

}  // namespace talvero::platform::win
