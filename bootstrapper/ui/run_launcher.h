// The end of start-up: the window on the sign-in screen and its event loop.
#pragma once

#include "common/layout.h"
#include "ui/window_hooks.h"

namespace talvero::platform {
class CredentialStore;
}

namespace talvero::ui {

// Builds the window, runs the event loop until the window is destroyed, and ends
// the process with status 0. Workers may still be in the middle of a request, so
// the process ends without running the destructors they could be using.
// `hooks` replace the window's defaults (tests of the whole run).
[[noreturn]] void run_launcher(const InstallLayout& layout, platform::CredentialStore& store,
                               int argc, char** argv, WindowHooks hooks = {});

}  // namespace talvero::ui
