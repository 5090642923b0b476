// update_harness: one update run against the given services, without a window.
//
//   update_harness --identity URL --storage URL --base DIR --email E --password P
//                  [--bucket NAME] [--ca-bundle FILE] [--public-key HEX] [--launch]
//                  [--space-reserve BYTES] [--transfer-window-ms MS] [--min-transfer-bytes N]
//                  [--pause-at POINT --pause-file FILE]
//                  [--program FILE] [--own-version V]
//
// --identity is the identity service's root (the emulator's http://127.0.0.1:PORT);
// --base is the APPDATA-style folder the install layout lies under. Signs in with
// e-mail and password, fills the token state, runs one update and prints every
// posted event on its own line as it is posted: status:<text>, progress:<percent>,
// launch:<delay>, error:<text> (line breaks written as \n), login. Like the launcher
// it first takes the install folder's lock; when another process holds it, it prints
// "already-running" and ends with status 0. With --launch, a run that ended in a
// launch does what the launch step does (the fallback session.json when there is
// none, then the application's start) and prints "launched" (or "launch-error:<text>",
// exit status 3). With --pause-at, the run stops for good at that step of the commit
// of application files ("move <rel>", "record"), once it has written FILE.
// --program names the launcher program the run may replace (default: the harness
// itself) and --own-version its version (default: this build's); like the launcher,
// the harness first removes what an earlier launcher update left beside it.
//
// Exit status: 0 when the run ended (whatever its outcome), 2 for a usage or
// sign-in failure, 3 when --launch could not start the application. Like the
// launcher, it keeps the launcher log in the layout's data folder, from the start
// line to the exit line.
#include "account/identity.h"
#include "account/session.h"
#include "common/deployment.h"
#include "common/launcher_log.h"
#include "common/layout.h"
#include "platform/instance_lock.h"
#include "recording_window.h"
#include "update/launch.h"
#include "update/staged_delivery.h"
#include "update/startup_repair.h"
#include "update/update_run.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string one_line(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

int usage(const std::string& why) {
    std::cerr << "update_harness: " << why << "\n"
              << "usage: update_harness --identity URL --storage URL --base DIR --email E "
                 "--password P [--bucket NAME] [--ca-bundle FILE] [--public-key HEX] [--launch] "
                 "[--space-reserve BYTES] [--transfer-window-ms MS] [--min-transfer-bytes N] "
                 "[--pause-at POINT --pause-file FILE] [--program FILE] [--own-version V]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvero;

    std::map<std::string, std::string> opt;
    bool launch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--launch") {
            launch = true;
        } else if (a.starts_with("--") && i + 1 < argc) {
            opt[std::string(a.substr(2))] = argv[++i];
        } else {
            return usage("unexpected argument " + std::string(a));
        }
    }
    for (const char* required : {"identity", "storage", "base", "email", "password"})
        if (!opt.count(required)) return usage(std::string("missing --") + required);

    Deployment d = Deployment::compiled();
    d.identity_toolkit_url = opt["identity"] + "/identitytoolkit.googleapis.com";
    d.secure_token_url = opt["identity"] + "/securetoken.googleapis.com";
    d.storage_url = opt["storage"];
    if (opt.count("bucket")) d.storage_bucket = opt["bucket"];
    if (opt.count("ca-bundle")) d.ca_bundle = opt["ca-bundle"];
    if (opt.count("public-key")) d.public_key_hex = opt["public-key"];
    try {
        if (opt.count("space-reserve")) d.space_reserve = std::stoull(opt["space-reserve"]);
        if (opt.count("transfer-window-ms"))
            d.transfer_window = std::chrono::milliseconds(std::stoll(opt["transfer-window-ms"]));
        if (opt.count("min-transfer-bytes"))
            d.min_transfer_bytes = std::stoull(opt["min-transfer-bytes"]);
    } catch (const std::exception&) {
        return usage("a bound that is not a whole number");
    }
    set_deployment(d);
    if (opt.count("pause-at")) {
        // Stops for good at the named step of a commit, after saying so in the file, so
        // that a test can kill the process exactly there.
        update::set_commit_observer(
            [at = opt["pause-at"], file = opt["pause-file"]](std::string_view point) {
                if (point != at) return;
                std::ofstream(file) << point;
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            });
    }

    const InstallLayout layout = InstallLayout::under(opt["base"]);
    launcher_log::start(layout);
    try {
        create_install_dir(layout);
    } catch (const std::exception& e) {
        std::cout << "install-dir-error:" << one_line(e.what()) << std::endl;
        launcher_log::finish(2);
        return 2;
    }

    // As at start-up: one run per install folder. A second one ends at once.
    std::optional<platform::InstanceLock> instance;
    try {
        instance = platform::InstanceLock::try_take(layout.lock_file());
    } catch (const std::exception& e) {
        std::cout << "lock-error:" << one_line(e.what()) << std::endl;
        launcher_log::finish(2);
        return 2;
    }
    if (!instance) {
        std::cout << "already-running" << std::endl;
        launcher_log::finish(0);
        return 0;
    }
    update::finish_staged_delivery(layout);
    update::repair_install_at_start(layout);
    update::OwnLauncher own = update::OwnLauncher::running();
    if (opt.count("program")) own.program = opt["program"];
    if (opt.count("own-version")) own.version = opt["own-version"];
    update::remove_launcher_leftovers(own.program);

    account::SessionRecord session;
    try {
        session = account::sign_in(opt["email"], opt["password"]);
    } catch (const std::exception& e) {
        std::cout << "signin-error:" << one_line(e.what()) << std::endl;
        launcher_log::event(std::string("shown: ") + e.what());
        launcher_log::finish(2);
        return 2;
    }
    account::set_token_state(session.id_token, session.refresh_token);

    // Printed as posted, so that a run killed midway shows how far it came.
    testing::RecordingWindow window(
        [](const testing::PostedEvent& e) { std::cout << one_line(e.line()) << std::endl; });
    update::UpdateRun run(window, layout, session.id_token, session.email, own);
    run._run_update();

    const auto ending = window.ending();
    if (launch && !ending.empty() && ending.back().starts_with("launch:")) {
        try {
            account::write_launch_session(layout.data_dir, session.email, session.refresh_token);
            update::launch_app(layout, session.id_token, session.refresh_token, session.email);
            std::cout << "launched" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "launch-error:" << one_line(e.what()) << std::endl;
            launcher_log::finish(3);
            return 3;
        }
    }
    launcher_log::finish(0);
    return 0;
}
