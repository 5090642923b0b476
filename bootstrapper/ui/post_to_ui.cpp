#include "ui/post_to_ui.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <mutex>

namespace talvero::ui {

namespace {

// Runs a function and drops whatever it throws: a failing posted function must
// not end the event loop.
void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        // A posted function's exception must not unwind through Qt's event loop.
    }
}

// An event carrying one posted function. Qt delivers posted events for one
// receiver in the order they were posted, from whichever thread.
class PostedCall final : public QEvent {
public:
    static QEvent::Type type() {
        static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
        return t;
    }
    PostedCall(std::function<void()> fn, int delay_ms)
        : QEvent(type()), fn(std::move(fn)), delay_ms(delay_ms) {}
    std::function<void()> fn;
    int delay_ms;
};

// Lives on the UI thread and turns posted events into calls or timers.
class Receiver final : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() != PostedCall::type()) return QObject::event(e);
        auto* call = static_cast<PostedCall*>(e);
        if (call->delay_ms <= 0) {
            run_guarded(call->fn);
        } else {
            // A timer owned by this object dies with it, so a delayed call never
            // outlives the window.
            QTimer::singleShot(call->delay_ms, this,
                               [fn = std::move(call->fn)] { run_guarded(fn); });
        }
        return true;
    }
};

}  // namespace

struct UiPoster::State {
    std::mutex mutex;
    Receiver* receiver = nullptr;  // null once the window is gone
};

UiPoster::UiPoster(QObject* owner) : state_(std::make_shared<State>()) {
    auto* receiver = new Receiver;
    receiver->moveToThread(owner->thread());
    receiver->setParent(owner);
    state_->receiver = receiver;
    // When the owner goes first, its children (the receiver) go with it.
    QObject::connect(receiver, &QObject::destroyed, [state = state_] {
        std::lock_guard lock(state->mutex);
        state->receiver = nullptr;
    });
}

UiPoster::~UiPoster() {
    std::lock_guard lock(state_->mutex);
    state_->receiver = nullptr;
}

void UiPoster::post(std::function<void()> fn, int delay_ms) const {
    // postEvent is thread-safe; holding the lock keeps the receiver alive until
    // the event is queued (a destroyed receiver discards its queued events).
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver) return;
    QCoreApplication::postEvent(state_->receiver, new PostedCall(std::move(fn), delay_ms));
}

}  // namespace talvero::ui
