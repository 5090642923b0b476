// The update run: channel, version record, the signed runtime gate, runtime and
// application steps, precompilation, the installed record, and the launch.
#pragma once

#include "common/layout.h"
#include "update/launcher_update.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace talvero::update {

// What the run needs of the window. The Qt window implements it; tests record it.
// Every call returns at once; the window applies it on its UI thread.
class RunReports {
public:
    virtual void _set_status(const std::string& text) = 0;
    virtual void _set_progress(std::int64_t done, std::int64_t total) = 0;
    virtual void post_launch(int delay_ms) = 0;
    virtual void post_error_dialog(const std::string& text) = 0;
    virtual void post_login_screen() = 0;
    // Closes the window after delay_ms without starting anything; the launcher ends.
    virtual void post_close(int delay_ms) = 0;

protected:
    ~RunReports() = default;
};

class UpdateRun {
public:
    // `own` is the launcher program the run may replace with a newer signed build.
    UpdateRun(RunReports& window, InstallLayout layout, std::string id_token, std::string email,
              OwnLauncher own = OwnLauncher::running());

    // The whole run; every outcome is posted to the window, no error escapes.
    void _run_update() noexcept;

private:
    struct State;  // what the steps of one run learn and hand on

    // The steps of a run, in order. A step that returns false has ended the run
    // by starting the installed version.
    State read_channel_and_records();
    void start_without_record();
    bool runtime_gate(State& s);
    void decide_steps(State& s);
    bool delivery_gate(State& s);
    void wait_for_application(const State& s);
    bool runtime_step(State& s);
    bool application_step(State& s);
    void record_and_launch(State& s);

    // Starts the installed version after a refused update when can_start; false
    // otherwise, and the refusal goes on to the error dialog.
    bool skip_and_launch(bool can_start);
    // Logs a refused runtime and starts the installed version when there is one
    // (false); otherwise throws the refusal for the error dialog.
    bool runtime_refused(const std::string& reason);
    // Shows the status and posts the launch; when the application already runs,
    // says so and posts the window's close instead, so no second copy starts.
    void launch(const char* status, int delay_ms);
    void fail(const std::string& details) noexcept;

    RunReports& window_;
    InstallLayout layout_;
    std::string id_token_;
    std::string email_;
    OwnLauncher own_;
    bool application_waited_for_ = false;  // this run has seen the application not running
};

}  // namespace talvero::update
