/*
 * Exercises run_in_order on a pool of eight workers, from the normal path and from the failing
 * one. The tasks record what happened in atomics that live in the test's own frame, and the test
 * reads them after the call has returned or thrown. Those captures by reference hold only if no
 * task outlives the call, which both tests check.
 */
#include "update/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using talvero::update::WorkerPool;

namespace {

constexpr std::size_t WORKERS = 8;

TEST(WorkerPoolInOrder, EveryIndexRunsOnceOnAWorkerAndAllHaveEndedOnReturn) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{5000}}) {
        SCOPED_TRACE(count);
        WorkerPool pool(WORKERS);
        // Sized once up front, since atomics can be neither copied nor moved; count 0 leaves it
        // empty and the call must still return.
        std::vector<std::atomic<int>> runs(count);
        std::atomic<std::size_t> ended{0};
        std::atomic<bool> off_worker{false};
        pool.run_in_order(count, [&](std::size_t i) {
            if (WorkerPool::worker_buffer() == nullptr) off_worker = true;
            runs[i].fetch_add(1);
            ended.fetch_add(1);
        });
        EXPECT_EQ(ended.load(), count);
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
        EXPECT_FALSE(off_worker.load());
    }
}

TEST(WorkerPoolInOrder, AfterAFailureNothingStartsAndTheLowestFailureIsRaised) {
    WorkerPool pool(WORKERS);
    // The tasks after the first failure take a while, so that a pool that went on
    // would start them all long before the call could return.
    constexpr std::size_t COUNT = 400;
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> running{0};
    std::atomic<bool> overlapped_the_return{false};
    try {
        pool.run_in_order(COUNT, [&](std::size_t i) {
            started.fetch_add(1);
            running.fetch_add(1);
            // The destructor counts a task out even when it throws, so a nonzero running means a
            // task is still inside its body.
            struct Leave {
                std::atomic<std::size_t>& r;
                ~Leave() { r.fetch_sub(1); }
            } leave{running};
            // Index 41 may throw before 40 does, yet "40" must be the one raised.
            if (i == 40 || i == 41 || i == 90) throw std::runtime_error(std::to_string(i));
            if (i > 40) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        ADD_FAILURE() << "no failure was raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "40");
        overlapped_the_return = running.load() != 0;
    }
    EXPECT_FALSE(overlapped_the_return.load()) << "a task still ran when the call returned";
    // Indices 0 to 40 finish quickly and later ones sleep, so far fewer than 200 should have
    // started.
    EXPECT_LT(started.load(), COUNT / 2);
}

}  // namespace
