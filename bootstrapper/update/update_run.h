// The update run: channel, version record, the signed runtime gate, runtime and
// application steps, precompilation, the installed record, and the launch.
#pragma once

#include "common/layout.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace talvero::update {

// What the run needs of the window. The Qt window implements it; tests record it.
// Every call returns at once; the window applies it on its UI thread.
class UpdateWindow {
public:
    virtual void _set_status(const std::string& text) = 0;
    virtual void _set_progress(std::int64_t done, std::int64_t total) = 0;
    virtual void post_launch(int delay_ms) = 0;
    virtual void post_error_dialog(const std::string& text) = 0;
    virtual void post_login_screen() = 0;

protected:
    ~UpdateWindow() = default;
};

class UpdateRun {
public:
    UpdateRun(UpdateWindow& window, InstallLayout layout, std::string id_token, std::string email);

    // The whole run; every outcome is posted to the window, no error escapes.
    void _run_update() noexcept;

    bool _skip_update_and_launch();
    void _install_runtime_step(const nlohmann::ordered_json& remote, const std::string& prefix,
                               const nlohmann::ordered_json& local,
                               const std::optional<std::string>& rt_expected);

private:
    UpdateWindow& window_;
    InstallLayout layout_;
    std::string id_token_;
    std::string email_;
};

}  // namespace talvero::update
