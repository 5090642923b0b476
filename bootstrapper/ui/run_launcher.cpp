#include "ui/run_launcher.h"

#include "common/launcher_log.h"
#include "ui/bootstrapper_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace talvero::ui {

void run_launcher(const InstallLayout& layout, platform::CredentialStore& store, int argc,
                  char** argv, WindowHooks hooks) {
    // The launcher takes no options, and neither does the toolkit on its behalf
    // (-platform, -style, -stylesheet, -reverse, …): Qt sees the program name only.
    // Both live until the process ends, as QApplication requires.
    static char fallback_name[] = "talvero";
    static int qt_argc = 1;
    static char* qt_argv[] = {argc > 0 && argv[0] ? argv[0] : fallback_name, nullptr};
    QApplication app(qt_argc, qt_argv);
    app.setApplicationName("Talvero");

    BootstrapperApp window(layout, store, std::move(hooks));
    window.run();
    // The process ends here, before the window's destructor and the toolkit's:
    // detached workers may still be reporting through the window (its poster, its
    // update run), and everything they can reach stays alive until the exit.
    launcher_log::finish(0);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace talvero::ui
