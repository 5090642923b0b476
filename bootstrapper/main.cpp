// Talvero launcher: start-up.
#include "account/prefs.h"
#include "account/read_ahead_store.h"
#include "common/launcher_log.h"
#include "common/layout.h"
#include "platform/credential_store.h"
#include "platform/instance_lock.h"
#include "platform/system.h"
#include "startup/stale_exe.h"
#include "ui/run_launcher.h"
#include "update/launcher_update.h"
#include "update/staged_delivery.h"
#include "update/startup_repair.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>

namespace {

// Empty when the system cannot tell; the clean-up then deletes nothing.
std::filesystem::path running_executable_or_empty() noexcept {
    try {
        return talvero::platform::running_executable();
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // First, while the process has no other thread.
    talvero::platform::pin_local_time_zone();
    // The install layout, and INSTALL_DIR created. Without it nothing else runs.
    talvero::launcher_log::record_crashes();
    talvero::InstallLayout layout;
    try {
        layout = talvero::InstallLayout::from_environment();
        talvero::launcher_log::start(layout);
        talvero::create_install_dir(layout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvero: cannot create the install directory: %s\n", e.what());
        talvero::launcher_log::event(std::string("cannot create the install directory: ") +
                                     e.what());
        talvero::launcher_log::finish(1);
        return 1;
    }

    // One launcher per install folder, the lock held until the process ends. A second
    // one shows no window and runs no update: it brings the first one's window to the
    // front and ends. A lock file that cannot be opened, or that is not a file of its
    // own (a planted link), does not stop the start: it runs without the lock rather
    // than lock the user out because of a file in the folder.
    std::optional<talvero::platform::InstanceLock> instance;
    try {
        instance = talvero::platform::InstanceLock::try_take(layout.lock_file());
        if (!instance) {
            talvero::launcher_log::event("another launcher runs on this install folder");
            talvero::platform::bring_holder_window_to_front(layout.lock_file(), "Talvero");
            talvero::launcher_log::finish(0);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "talvero: running without the install folder's lock: %s\n", e.what());
    }
    // The remembered token is read from here on, on a thread of its own, while the
    // rest of the start goes on; that thread only reads.
    talvero::account::ReadAheadStore credentials(talvero::platform::open_system_credential_store());

    // Before anything else, and only under the lock (without it another launcher may
    // be midway through a commit or a swap): an update whose commit a kill
    // interrupted is finished, so that no start meets an application that is partly
    // new; then a runtime left missing is put back and left-overs are removed.
    if (instance) {
        talvero::update::finish_staged_delivery(layout);
        talvero::update::repair_install_at_start(layout);
        // What a launcher update left beside the program: the replaced build, and a
        // download that a kill or a failure cut short.
        talvero::update::remove_launcher_leftovers(running_executable_or_empty());
    }

    // A stale launcher executable named in the preferences; never fails.
    {
        talvero::account::PrefsStore prefs(layout.prefs_file, credentials);
        talvero::startup::_cleanup_stale_exe(prefs, running_executable_or_empty(), layout);
    }

    // The window on the sign-in screen, and its event loop until it is destroyed;
    // the launcher then ends with status 0.
    talvero::ui::run_launcher(layout, credentials, argc, argv);
}
