// The start-up clean-up of a stale launcher executable: an earlier launcher build
// that could not delete the file it ran from named it in the preferences key
// cleanup_exe. This launcher only consumes the key; it never writes it.
#pragma once

#include "account/prefs.h"
#include "common/layout.h"

#include <filesystem>

namespace talvero::startup {

// Deletes the file named by cleanup_exe and then removes the key, keeping every
// other member. Only a plausible old launcher is deleted: a regular file (not a
// folder, not a link) whose name ends in ".exe" in any letter case, outside the
// layout's install and data folders; anything else stays and only the key goes.
// Nothing is written when the key is missing or empty. The key stays when it
// names the running executable (absolute, normalised, letter case ignored), when
// the running executable is unknown (empty path), and when the deletion fails,
// so a later start tries again. Never fails.
void _cleanup_stale_exe(account::PrefsStore& prefs, const std::filesystem::path& running_exe,
                        const InstallLayout& layout) noexcept;

}  // namespace talvero::startup
