// The one way background threads change the window: run a function on the UI
// thread, at once or after a delay.
//
// - Callable from any thread, the UI thread included.
// - Functions that fall due together run in posting order, one at a time.
// - A delay is a timer on the UI thread.
// - An error escaping a posted function is dropped; the event loop goes on.
// - A post that arrives after the window is gone is dropped.
// - A posted function may open a modal dialog; the nested loop keeps running
//   later posts meanwhile.
#pragma once

#include <functional>
#include <memory>

class QObject;

namespace talvero::ui {

class UiPoster {
public:
    // `owner` lives on the UI thread; posts run while it exists.
    explicit UiPoster(QObject* owner);
    ~UiPoster();  // from here on every post is dropped

    UiPoster(const UiPoster&) = delete;
    UiPoster& operator=(const UiPoster&) = delete;

    void post(std::function<void()> fn, int delay_ms = 0) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace talvero::ui
