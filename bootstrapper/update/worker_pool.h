// A fixed set of worker threads taking tasks from one first-in, first-out queue.
// Tasks not yet started can be withdrawn; they then never run. No worker outlives
// the pool: close() and the destructor wait for the running tasks and join.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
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

    // Runs task(0) to task(count - 1) on the workers and returns once every one that
    // started has ended. The workers take the indexes in order through one shared
    // counter, rather than one queued task each, which would have them queue on the
    // pool's lock against the caller while the tasks are short. Once a task has
    // failed no further one starts, and the failure of the lowest index is rethrown.
    // Nothing else is to be queued on the pool meanwhile.
    void run_in_order(std::size_t count, const std::function<void(std::size_t)>& task);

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

}  // namespace talvero::update
