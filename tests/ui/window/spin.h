// Waiting on the event loop in tests, with a bound instead of a blind sleep.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace talvero::ui::test {

// Processes events until pred holds or the bound runs out; pred's last answer.
template <class Pred>
bool spin_until(Pred pred, int bound_ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < bound_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return pred();
}

// Keeps the event loop running for a while, for "nothing happens" checks.
inline void spin_for(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace talvero::ui::test
