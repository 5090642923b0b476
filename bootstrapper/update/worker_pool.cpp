#include "update/worker_pool.h"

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
