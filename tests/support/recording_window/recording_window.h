// A RunReports that records what the update run posts, in posting order, as the
// window would receive it. Safe to call from several threads at once (the download
// workers report progress concurrently).
#pragma once

#include "update/update_run.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace talvero::testing {

struct PostedEvent {
    enum class Kind { status, progress, launch, error, login, close };
    Kind kind;
    std::string text;       // status text, error dialog text
    std::int64_t done = 0;  // progress report as given
    std::int64_t total = 0;
    int delay_ms = 0;  // launch, close

    // One line: status:<text>, progress:<percent>, launch:<delay>, error:<text>, login,
    // close:<delay>.
    // The percentage is the one the window shows: done * 100 / total, rounded down.
    std::string line() const;
};

class RecordingWindow final : public update::RunReports {
public:
    // on_event, when given, sees each event as it is posted (under the window's lock).
    explicit RecordingWindow(std::function<void(const PostedEvent&)> on_event = {});

    void _set_status(const std::string& text) override;
    // A report with a total of 0 or less changes nothing on the window and is not recorded.
    void _set_progress(std::int64_t done, std::int64_t total) override;
    void post_launch(int delay_ms) override;
    void post_error_dialog(const std::string& text) override;
    void post_login_screen() override;
    void post_close(int delay_ms) override;

    std::vector<PostedEvent> events() const;
    std::vector<std::string> lines() const;
    // Lines without the progress reports in between, to read the course of a run.
    std::vector<std::string> lines_without_progress() const;
    std::vector<std::string> statuses() const;
    // The events that end a run (launch, error, login, close), in order.
    std::vector<std::string> ending() const;

private:
    void record(PostedEvent e);

    mutable std::mutex mutex_;
    std::vector<PostedEvent> events_;
    std::function<void(const PostedEvent&)> on_event_;
};

}  // namespace talvero::testing
