/*
 * Exercises UiPoster from the thread that runs the Qt event loop. Posted functions run only while
 * spin_until or spin_for turns that loop, so each test posts first, spins, and then checks what
 * ran. The cases cover order across threads, delays, escaping exceptions and an owner deleted
 * before its posts are due.
 */
#include "ui/post_to_ui.h"

#include "spin.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace talvero::ui {
namespace {

using test::spin_for;
using test::spin_until;

TEST(PostToUi, RunsInPostingOrderOnTheUiThreadFromAnyThread) {
    QObject owner;
    UiPoster poster(&owner);
    std::vector<int> seen;
    std::atomic<bool> off_thread_seen{false};
    const auto ui_thread = std::this_thread::get_id();

    std::thread worker([&] {
        for (int i = 0; i < 50; ++i) {
            poster.post([&, i] {
                if (std::this_thread::get_id() != ui_thread) off_thread_seen = true;
                // Needs no lock: the worker has been joined before the spin starts, and the
                // functions are expected on this thread alone.
                seen.push_back(i);
            });
        }
    });
    worker.join();
    ASSERT_TRUE(spin_until([&] { return seen.size() == 50; }));
    EXPECT_FALSE(off_thread_seen);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(PostToUi, DelaysRespectOrderAndTime) {
    QObject owner;
    UiPoster poster(&owner);
    std::vector<std::string> seen;
    QElapsedTimer t;
    // Started before the first post, so late_at cannot come out below 150 through the clock
    // starting late.
    t.start();
    qint64 late_at = 0;
    poster.post(
        [&] {
            seen.push_back("late-a");
            late_at = t.elapsed();
        },
        150);
    poster.post([&] { seen.push_back("late-b"); }, 150);
    poster.post([&] { seen.push_back("now"); });
    ASSERT_TRUE(spin_until([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"now", "late-a", "late-b"}));
    EXPECT_GE(late_at, 150);
}

TEST(PostToUi, AnEscapingErrorIsDroppedAndLaterPostsStillRun) {
    QObject owner;
    UiPoster poster(&owner);
    bool after = false;
    poster.post([] { throw std::runtime_error("boom"); });
    // An int is not a std::exception, so a handler for that type alone would let this one through.
    poster.post([] { throw 42; });
    poster.post([&] { after = true; });
    EXPECT_TRUE(spin_until([&] { return after; }));
}

TEST(PostToUi, PostsAfterTheWindowIsGoneAreDropped) {
    bool ran = false;
    // On the heap so that it can be deleted while the poster is still in use.
    auto* owner = new QObject;
    UiPoster poster(owner);
    poster.post([&] { ran = true; });      // queued, then the owner goes
    poster.post([&] { ran = true; }, 50);  // never armed
    delete owner;
    poster.post([&] { ran = true; });  // after: dropped at once
    // Outlasts the 50 ms delay, so a post that wrongly survived the owner would have time to run.
    spin_for(200);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace talvero::ui
