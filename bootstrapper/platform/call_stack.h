// The calling thread's stack as text, for the record a crash leaves in the log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvero::platform {

// The return addresses of the calling thread, innermost first, each as
// "module+0xOFFSET" (the module's file name and the offset into its image), at
// most 48, separated by blanks. Offsets, not addresses: they mean the same in
// every run of one build, so a report can be read against that build's symbols.
// Empty when the system cannot tell. Allocates; never throws.
std::string call_stack_text() noexcept;

// One frame of that text appended to `out`: "module+0xOFFSET", a blank before it
// unless it is the first.
void append_frame(std::string& out, std::string_view module, std::uintptr_t offset);

}  // namespace talvero::platform
