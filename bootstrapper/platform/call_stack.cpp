/*
 * Formats one stack frame and appends it to a blank-separated list: module "app" at offset 4096
 * becomes "app+0x1000".
 */
#include "platform/call_stack.h"

#include <cstdio>

namespace talvero::platform {

void append_frame(std::string& out, std::string_view module, std::uintptr_t offset) {
    // Room for "+0x", 16 hex digits and the terminator, 20 bytes.
    char text[32];
    std::snprintf(text, sizeof text, "+0x%llx", static_cast<unsigned long long>(offset));
    if (!out.empty()) out += ' ';
    out += module;
    out += text;
}

}  // namespace talvero::platform
