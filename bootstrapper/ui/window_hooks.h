// What the tests of the whole run replace in the window; every member left empty
// keeps the window's default.
#pragma once

#include <functional>
#include <string>

namespace talvero::ui {

class BootstrapperApp;

struct WindowHooks {
    // Opens an address in the browser; the platform's by default.
    std::function<bool(const std::string&)> open_url;
    // Starts the application; update::launch_app by default.
    std::function<void(const std::string& id, const std::string& refresh, const std::string& email)>
        launch;
    // Starts the update run on its worker; a detached thread by default.
    std::function<void(BootstrapperApp&)> start_update;
};

}  // namespace talvero::ui
