// The Windows headers as the platform layer takes them: no min/max macros, and
// the system's CREATE_NO_WINDOW macro replaced by the layer's own constant, which
// must have the same value.
#pragma once

#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace talvero::platform::win {
inline constexpr DWORD SYSTEM_CREATE_NO_WINDOW = CREATE_NO_WINDOW;
}  // namespace talvero::platform::win
#undef CREATE_NO_WINDOW
static_assert(talvero::platform::win::SYSTEM_CREATE_NO_WINDOW ==
              talvero::platform::CREATE_NO_WINDOW);
