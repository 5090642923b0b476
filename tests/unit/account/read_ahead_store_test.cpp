/*
 * Exercises a wrapper that reads the wrapped store once, as soon as it is made, and answers later
 * gets from what it knows. Fixture gives the wrapper a CountingStore but keeps the State behind
 * it, so a test can still steer and inspect the inner store. Calls pass from the wrapper into
 * CountingStore, which counts them under State's mutex. The tests compare answers and inner gets
 * together: an extra get shows that a value was not remembered.
 */
#include "account/read_ahead_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using talvero::account::ReadAheadStore;

namespace {

// A store that counts what it is asked, can be told to fail its writes, and can hold
// its readings until released.
class CountingStore final : public talvero::platform::CredentialStore {
public:
    struct State {
        std::mutex lock;
        // Serves two kinds of waiter, wait_for_gets() for the count and get() for the end of the
        // hold, so it is signalled with notify_all.
        std::condition_variable changed;
        std::optional<std::string> entry;
        bool writes_fail = false;
        bool hold_readings = false;
        int gets = 0, puts = 0, removes = 0;

        int gets_seen() {
            std::lock_guard guard(lock);
            return gets;
        }
        void release() {
            {
                // Changed under the mutex, so that a get() between testing its condition and
                // falling asleep cannot miss the signal.
                std::lock_guard guard(lock);
                hold_readings = false;
            }
            changed.notify_all();
        }
        // Returns at once if the count is already reached. There is no timeout: with fewer than n
        // gets the test hangs.
        void wait_for_gets(int n) {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return gets >= n; });
        }
    };

    explicit CountingStore(std::shared_ptr<State> s) : s_(std::move(s)) {}

    std::optional<std::string> get() noexcept override {
        std::unique_lock guard(s_->lock);
        ++s_->gets;
        // Signalled before the hold, or a test that calls wait_for_gets(1) and then release()
        // would wait forever.
        s_->changed.notify_all();
        s_->changed.wait(guard, [&] { return !s_->hold_readings; });
        // Read after the hold, so the answer is the entry as it stands at release.
        return s_->entry;
    }
    bool put(const std::string& secret) noexcept override {
        std::lock_guard guard(s_->lock);
        ++s_->puts;
        if (s_->writes_fail) return false;
        s_->entry = secret;
        return true;
    }
    bool remove() noexcept override {
        std::lock_guard guard(s_->lock);
        ++s_->removes;
        if (s_->writes_fail) return false;
        s_->entry.reset();
        return true;
    }

private:
    std::shared_ptr<State> s_;
};

struct Fixture {
    explicit Fixture(std::optional<std::string> entry, bool hold = false) {
        state->entry = std::move(entry);
        state->hold_readings = hold;
        // The state is filled in first, because making the store starts the reading.
        store = std::make_unique<ReadAheadStore>(std::make_unique<CountingStore>(state));
    }
    std::shared_ptr<CountingStore::State> state = std::make_shared<CountingStore::State>();
    std::unique_ptr<ReadAheadStore> store;
};

}  // namespace

TEST(ReadAheadStore, TheEntryIsReadAsTheStoreIsMadeAndThatReadingServesEveryGet) {
    Fixture f(std::string("token-1"));
    f.state->wait_for_gets(1);  // before anyone asks
    EXPECT_EQ(f.store->get(), "token-1");
    EXPECT_EQ(f.store->get(), "token-1");
    EXPECT_EQ(f.state->gets_seen(), 1);
}

TEST(ReadAheadStore, AReadingThatFoundNothingAnswersOnceThenTheStoreIsAskedAgain) {
    Fixture f(std::nullopt);
    EXPECT_EQ(f.store->get(), std::nullopt);
    // The empty answer came from the read-ahead, so the count is still 1. The next get() asks
    // again and its find is kept, which makes 2 for the last two gets together.
    EXPECT_EQ(f.state->gets_seen(), 1);
    {
        std::lock_guard guard(f.state->lock);
        f.state->entry = "came-up-late";
    }
    EXPECT_EQ(f.store->get(), "came-up-late");
    EXPECT_EQ(f.store->get(), "came-up-late");
    EXPECT_EQ(f.state->gets_seen(), 2);
}

TEST(ReadAheadStore, AGetMadeDuringTheReadingWaitsForItsAnswer) {
    Fixture f(std::string("token-1"), /*hold=*/true);
    // Makes sure the reading is under way and held before the second thread asks.
    f.state->wait_for_gets(1);
    auto asked = std::async(std::launch::async, [&] { return f.store->get(); });
    // Room for a get() that did not wait to go to the store a second time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.state->release();
    EXPECT_EQ(asked.get(), "token-1");
    EXPECT_EQ(f.state->gets_seen(), 1);
}

TEST(ReadAheadStore, WritesGoToTheStoreAndWhatIsKnownFollowsTheirOutcome) {
    struct Case {
        const char* name;
        bool writes_fail;
        bool remove;
        std::optional<std::string> then_got;
        int store_gets_after;  // the read-ahead's one, and one more where it must ask
    };
    const Case cases[] = {
        {"a stored secret is known", false, false, "token-2", 1},
        {"a failed put forgets", true, false, "token-1", 2},
        {"a removal forgets", false, true, std::nullopt, 2},
        {"a failed removal forgets", true, true, "token-1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(std::string("token-1"));
        // Takes the read-ahead's answer first, so the write meets a known value. After a failed
        // put the entry is still token-1, but the next get() must ask for it: 1 + 1 = 2 gets.
        EXPECT_EQ(f.store->get(), "token-1");
        f.state->writes_fail = c.writes_fail;
        EXPECT_EQ(c.remove ? f.store->remove() : f.store->put("token-2"), !c.writes_fail);
        EXPECT_EQ(f.store->get(), c.then_got);
        EXPECT_EQ(f.state->gets_seen(), c.store_gets_after);
    }
}
