/*
 * Turns the calling thread's stack into text for a crash record, one entry per frame, as a module
 * file name and an offset into that module. Offsets stay comparable between runs, even though
 * modules load at different addresses. Each frame is captured first, then matched to its module
 * and passed to append_frame, which adds to the text.
 */
#include "platform/call_stack.h"

#include "platform/windows/utf.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace talvero::platform {

std::string call_stack_text() noexcept {
    try {
        void* frames[48];
        const USHORT n = RtlCaptureStackBackTrace(1, 48, frames, nullptr);
        std::string out;
        for (USHORT i = 0; i < n; ++i) {
            HMODULE module = nullptr;
            std::string name = "?";
            if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCWSTR>(frames[i]), &module)) {
                wchar_t path[MAX_PATH];
                const DWORD len = GetModuleFileNameW(module, path, MAX_PATH);
                // A return equal to MAX_PATH means the path was cut short, so the name stays "?".
                if (len > 0 && len < MAX_PATH) {
                    std::wstring_view whole(path, len);
                    const auto slash = whole.find_last_of(L"\\/");
                    name = win::to_utf8(slash == std::wstring_view::npos ? whole
                                                                         : whole.substr(slash + 1));
                }
            }
            // With no module found the base is 0, so the frame's full address is recorded.
            const auto base = reinterpret_cast<std::uintptr_t>(module);
            append_frame(out, name, reinterpret_cast<std::uintptr_t>(frames[i]) - base);
        }
        return out;
    } catch (...) {
        // A crash record must not throw: no stack then.
        return {};
    }
}

}  // namespace talvero::platform
