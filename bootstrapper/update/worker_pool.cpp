#include "update/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>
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

void WorkerPool::run_in_order(std::size_t count, const std::function<void(std::size_t)>& task) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex lock;
        std::size_t failed_index = std::numeric_limits<std::size_t>::max();
        std::exception_ptr failure;
    } shared;
    const auto drain = [&shared, &task, count] {
        while (!shared.failed.load(std::memory_order_relaxed)) {
            const std::size_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                task(i);
            } catch (...) {
                std::lock_guard guard(shared.lock);
                if (i < shared.failed_index) {
                    shared.failed_index = i;
                    shared.failure = std::current_exception();
                }
                shared.failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::future<void>> drains;
    const std::size_t n = std::min(threads_.size(), count);
    drains.reserve(n);
    try {
        for (std::size_t d = 0; d < n; ++d) drains.push_back(submit(drain));
    } catch (...) {
        // Nothing new starts; what runs refers to this frame, so it is waited for.
        shared.failed.store(true, std::memory_order_relaxed);
        for (std::future<void>& started : drains) started.wait();
        throw;
    }
    for (std::future<void>& started : drains) started.wait();  // a drain never throws
    if (shared.failure) std::rethrow_exception(shared.failure);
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
