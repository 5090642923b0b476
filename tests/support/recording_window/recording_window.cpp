/*
 * Turns the calls of an update run into PostedEvent values, appended under one mutex so that the
 * vector's order is the posting order across threads. The reporting methods go through record,
 * while the readers take a copy from events() and filter or format it after the lock is released.
 * A test may therefore read during a run and sees the events posted up to that moment.
 */
#include "recording_window.h"

#include <utility>

namespace talvero::testing {

std::string PostedEvent::line() const {
    switch (kind) {
        case Kind::status:
            return "status:" + text;
        case Kind::progress:
            // Integer division truncates: 2 of 3 gives 200 / 3 = 66. The total cannot be zero for
            // recorded events, because _set_progress drops such reports; an event built by hand
            // must keep to the same rule.
            return "progress:" + std::to_string(done * 100 / total);
        case Kind::launch:
            return "launch:" + std::to_string(delay_ms);
        case Kind::error:
            return "error:" + text;
        case Kind::login:
            return "login";
        case Kind::close:
            return "close:" + std::to_string(delay_ms);
    }
    return {};
}

RecordingWindow::RecordingWindow(std::function<void(const PostedEvent&)> on_event)
    : on_event_(std::move(on_event)) {}

void RecordingWindow::record(PostedEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    // The callback runs with the mutex held, so it must not post to this window or read its
    // events: std::mutex is not recursive. The reference it gets is good only during the call,
    // since a later push_back may move the vector's storage.
    if (on_event_) on_event_(events_.back());
}

void RecordingWindow::_set_status(const std::string& text) {
    record({PostedEvent::Kind::status, text});
}

void RecordingWindow::_set_progress(std::int64_t done, std::int64_t total) {
    if (total <= 0) return;
    record({PostedEvent::Kind::progress, {}, done, total});
}

void RecordingWindow::post_launch(int delay_ms) {
    record({PostedEvent::Kind::launch, {}, 0, 0, delay_ms});
}

void RecordingWindow::post_error_dialog(const std::string& text) {
    record({PostedEvent::Kind::error, text});
}

void RecordingWindow::post_login_screen() {
    record({PostedEvent::Kind::login, {}});
}

void RecordingWindow::post_close(int delay_ms) {
    record({PostedEvent::Kind::close, {}, 0, 0, delay_ms});
}

std::vector<PostedEvent> RecordingWindow::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingWindow::lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.line());
    return out;
}

std::vector<std::string> RecordingWindow::lines_without_progress() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.kind != PostedEvent::Kind::progress) out.push_back(e.line());
    return out;
}

std::vector<std::string> RecordingWindow::statuses() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.kind == PostedEvent::Kind::status) out.push_back(e.text);
    return out;
}

// Gathers each such event rather than just the last, so a run that posts two endings shows both.
std::vector<std::string> RecordingWindow::ending() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.kind == PostedEvent::Kind::launch || e.kind == PostedEvent::Kind::error ||
            e.kind == PostedEvent::Kind::login || e.kind == PostedEvent::Kind::close)
            out.push_back(e.line());
    return out;
}

}  // namespace talvero::testing
