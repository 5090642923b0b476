// launch_harness: starts the application as the launch step does, then exits.
//
//   launch_harness --base DIR [--id-token T] [--refresh R] [--email E] [--uid U]
//
// The install layout lies under DIR. Before the start it puts its own process id
// into TALVERO_TEST_LAUNCHER_PID, so the recording main_user.py can tell when the
// launcher has gone. Exit status: 0 started, 2 usage, 3 the start failed (the
// message on stderr).
#include "common/layout.h"
#include "update/launch.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (!name.starts_with("--")) break;
        opt[std::string(name.substr(2))] = argv[i + 1];
    }
    if (!opt.count("base")) {
        std::cerr << "usage: launch_harness --base DIR [--id-token T] [--refresh R] [--email E] "
                     "[--uid U]\n";
        return 2;
    }
    ::setenv("TALVERO_TEST_LAUNCHER_PID", std::to_string(::getpid()).c_str(), 1);
    try {
        talvero::update::launch_app(talvero::InstallLayout::under(opt["base"]), opt["id-token"],
                                    opt["refresh"], opt["email"], opt["uid"]);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 3;
    }
    return 0;
}
