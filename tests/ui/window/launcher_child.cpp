// The whole launcher run (run_launcher) with a window whose update step is eight
// workers reporting progress and status as fast as they can, closed by itself
// shortly after the hand-over. Every argument goes to run_launcher as the
// launcher's own command line; the set-up comes from the environment:
//   TALVERO_CHILD_BASE      folder for the install layout
//   TALVERO_CHILD_IDENTITY  base URL of the identity stand-in (automatic sign-in)
//   TALVERO_CHILD_CLOSE_MS  delay between the hand-over and the close
// Once the workers run it prints "started platform=<name> rtl=<0|1>".
#include "account/prefs.h"
#include "common/deployment.h"
#include "memory_credential_store.h"
#include "ui/bootstrapper_app.h"
#include "ui/run_launcher.h"

#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvero;
    const InstallLayout layout = InstallLayout::under(env("TALVERO_CHILD_BASE"));
    create_install_dir(layout);
    Deployment d = Deployment::compiled();
    d.identity_toolkit_url = env("TALVERO_CHILD_IDENTITY");
    d.secure_token_url = env("TALVERO_CHILD_IDENTITY");
    set_deployment(d);

    auto store = platform::make_memory_credential_store();
    account::PrefsStore(layout.prefs_file, *store)
        .save_prefs({{"email", "ana@firma.ro"}, {"refresh_token", "r"}});

    const int close_ms = std::atoi(env("TALVERO_CHILD_CLOSE_MS").c_str());
    ui::BootstrapperApp::Hooks hooks;
    hooks.open_url = [](const std::string&) { return true; };
    hooks.launch = [](const std::string&, const std::string&, const std::string&) {};
    hooks.start_update = [close_ms](ui::BootstrapperApp& app) {
        for (int w = 0; w < 8; ++w) {
            std::thread([&app, w] {
                for (std::int64_t n = 0;; ++n) {
                    app._set_progress(n % 1000, 1000);
                    if (n % 64 == w) app._set_status("Getting the latest improvements…");
                }
            }).detach();
        }
        std::printf("started platform=%s rtl=%d\n", qPrintable(QGuiApplication::platformName()),
                    QGuiApplication::isRightToLeft() ? 1 : 0);
        std::fflush(stdout);
        QTimer::singleShot(close_ms, app.window(), [root = QPointer<QWidget>(app.window())] {
            if (root) root->close();
        });
    };
    ui::run_launcher(layout, *store, argc, argv, std::move(hooks));
}
