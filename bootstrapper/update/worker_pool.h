// A fixed set of worker threads taking tasks from one first-in, first-out queue.
// Tasks not yet started can be withdrawn; they then never run. No worker outlives
// the pool: close() and the destructor wait for the running tasks and join.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talvero::update {

class WorkerPool {
public:
    // Throws std::system_error when a thread cannot be started (those already
    // started are joined first).
    explicit WorkerPool(std::size_t workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task behind every earlier one. The future holds its outcome; a
    // withdrawn task's future reports a broken promise.
    std::future<void> submit(std::function<void()> task);

    class InOrderRun;

    // Starts task(0) to task(count - 1) on the workers and returns at once. The
    // workers take the indexes in order through one shared counter, rather than one
    // queued task each, which would have them queue on the pool's lock against the
    // caller while the tasks are short. Once a task has failed no further one starts.
    // Nothing else is to be queued on the pool while the run lasts.
    std::unique_ptr<InOrderRun> start_in_order(std::size_t count,
                                               std::function<void(std::size_t)> task);

    // start_in_order and its wait(): returns once every task that started has ended,
    // and rethrows the failure of the lowest index.
    void run_in_order(std::size_t count, std::function<void(std::size_t)> task);

    // Drops every queued task that no worker has taken yet.
    void withdraw_pending();

    // Withdraws what is still queued, waits for the running tasks and joins the
    // workers. Idempotent.
    void close() noexcept;

    // The calling worker's own scratch buffer, kept for the pool's life; null on a
    // thread that is no pool's worker.
    static std::vector<char>* worker_buffer() noexcept;

private:
    void work(std::vector<char>* buffer);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> queue_;
    bool closing_ = false;
    std::vector<std::vector<char>> buffers_;  // one per worker, sized before any starts
    std::vector<std::thread> threads_;
};

// One start_in_order. Its destructor stops it and waits for the tasks that run, so
// that nothing it started outlives what the tasks refer to.
class WorkerPool::InOrderRun {
public:
    ~InOrderRun();
    InOrderRun(const InOrderRun&) = delete;
    InOrderRun& operator=(const InOrderRun&) = delete;

    // No further task starts; those running go on.
    void stop() noexcept;
    // Waits for the tasks that started, then rethrows the failure of the lowest index.
    void wait();

private:
    friend class WorkerPool;
    InOrderRun(std::size_t count, std::function<void(std::size_t)> task);
    void drain() noexcept;
    void wait_for_drains() noexcept;

    const std::size_t count_;
    const std::function<void(std::size_t)> task_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex lock_;
    std::size_t failed_index_;
    std::exception_ptr failure_;
    std::vector<std::future<void>> drains_;
};

}  // namespace talvero::update
