#include "ui/run_launcher.h"

#include "common/launcher_log.h"
#include "ui/bootstrapper_app.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

namespace talvero::ui {

void run_launcher(const InstallLayout& layout, platform::CredentialStore& store, int argc,
                  char** argv) {
    QApplication app(argc, argv);
    app.setApplicationName("Talvero");
    {
        BootstrapperApp window(layout, store);
        window.run();
    }
    launcher_log::finish(0);
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace talvero::ui
