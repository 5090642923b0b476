/*
 * Walks the calling thread's stack and hands append_frame each frame as a module's file name and
 * an offset from its load base, which stays comparable between runs when modules load at different
 * addresses.
 */
#include "platform/call_stack.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace talvero::platform {

std::string call_stack_text() noexcept {
    try {
        // Frame 0 is skipped below, so at most 48 frames are reported.
        void* frames[49];
        const int n = backtrace(frames, 49);
        std::string out;
        for (int i = 1; i < n; ++i) {  // not this function's own frame
            Dl_info info{};
            // An address that dladdr cannot place keeps "?" and base 0, so its absolute value is
            // passed on.
            std::string name = "?";
            std::uintptr_t base = 0;
            if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr) {
                const std::string_view whole(info.dli_fname);
                const auto slash = whole.find_last_of('/');
                name =
                    std::string(slash == std::string_view::npos ? whole : whole.substr(slash + 1));
                base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            }
            append_frame(out, name, reinterpret_cast<std::uintptr_t>(frames[i]) - base);
        }
        return out;
    } catch (...) {
        // A crash record must not throw: no stack then.
        return {};
    }
}

}  // namespace talvero::platform
