#include "update/worker_pool.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace talvero::update {

namespace {

// A plain pointer: with the Windows toolchain's emulated thread-local storage, a
// thread_local object with a destructor is destroyed after its storage was freed at
// thread exit (a free of freed memory), so what the workers own lives in the pool.
thread_local std::vector<char>* current_buffer = nullptr;

}  // namespace

WorkerPool::WorkerPool(std::size_t workers) : buffers_(workers) {
    threads_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this, buffer = &buffers_[i]] { work(buffer); });
        }
    } catch (...) {
        close();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    close();
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::future<void> outcome = packaged.get_future();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(packaged));
    }
    wake_.notify_one();
    return outcome;
}

WorkerPool::InOrderRun::InOrderRun(std::size_t count, std::function<void(std::size_t)> task)
    : count_(count),
      task_(std::move(task)),
      failed_index_(std::numeric_limits<std::size_t>::max()) {}

WorkerPool::InOrderRun::~InOrderRun() {
    stop();
    wait_for_drains();
}

void WorkerPool::InOrderRun::stop() noexcept {
    stopped_.store(true, std::memory_order_relaxed);
}

void WorkerPool::InOrderRun::drain() noexcept {
    while (!stopped_.load(std::memory_order_relaxed)) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) return;
        try {
            task_(i);
        } catch (...) {
            std::lock_guard guard(lock_);
            if (i < failed_index_) {
                failed_index_ = i;
                failure_ = std::current_exception();
            }
            stop();
        }
    }
}

void WorkerPool::InOrderRun::wait_for_drains() noexcept {
    for (std::future<void>& started : drains_) {
        if (started.valid()) started.wait();  // a drain never throws
    }
}

void WorkerPool::InOrderRun::wait() {
    wait_for_drains();
    if (failure_) std::rethrow_exception(failure_);
}

std::unique_ptr<WorkerPool::InOrderRun> WorkerPool::start_in_order(
    std::size_t count, std::function<void(std::size_t)> task) {
    std::unique_ptr<InOrderRun> run(new InOrderRun(count, std::move(task)));
    const std::size_t n = std::min(threads_.size(), count);
    run->drains_.reserve(n);
    // Should a drain not be queued, the run's destructor stops and waits for the others.
    for (std::size_t d = 0; d < n; ++d) {
        run->drains_.push_back(submit([r = run.get()] { r->drain(); }));
    }
    return run;
}

void WorkerPool::run_in_order(std::size_t count, std::function<void(std::size_t)> task) {
    start_in_order(count, std::move(task))->wait();
}

void WorkerPool::withdraw_pending() {
    std::deque<std::packaged_task<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(queue_);
    }
    // Destroyed outside the lock: each sets a broken promise on its future.
}

void WorkerPool::close() noexcept {
    std::deque<std::packaged_task<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
}

std::vector<char>* WorkerPool::worker_buffer() noexcept {
    return current_buffer;
}

void WorkerPool::work(std::vector<char>* buffer) {
    current_buffer = buffer;
    while (true) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // closing and nothing left to take
            }
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();  // a packaged task stores its exception in the future, never throws here
    }
}

}  // namespace talvero::update
