/*
 * Serves credential reads from memory where it can, starting with one background read that the
 * constructor launches. get, put and remove first wait for that read to end; after that lock_
 * guards only the cached state and is not held during a call to the inner store, while write_lock_
 * orders the writes.
 */
#include "account/read_ahead_store.h"

#include <system_error>
#include <utility>

namespace talvero::account {

ReadAheadStore::ReadAheadStore(std::unique_ptr<platform::CredentialStore> inner)
    : inner_(std::move(inner)) {
    const auto finish = [this](std::optional<std::string> answer, bool unused) {
        {
            std::lock_guard guard(lock_);
            known_ = std::move(answer);
            reading_unused_ = unused;
            reading_done_ = true;
        }
        read_.notify_all();
    };
    // finish() must run on both paths, or wait_for_reading would never return.
    try {
        reader_ = std::thread([this, finish] { finish(inner_->get(), true); });
    } catch (const std::system_error&) {
        // No thread to spare: every call asks the store itself.
        finish(std::nullopt, false);
    }
}

ReadAheadStore::~ReadAheadStore() {
    if (reader_.joinable()) reader_.join();
}

void ReadAheadStore::wait_for_reading() noexcept {
    std::unique_lock guard(lock_);
    read_.wait(guard, [this] { return reading_done_; });
}

std::optional<std::string> ReadAheadStore::get() noexcept {
    wait_for_reading();
    try {
        std::uint64_t writes = 0;
        {
            std::lock_guard guard(lock_);
            // Handed over once even when empty, so the first get() does not repeat the read.
            if (reading_unused_) {
                reading_unused_ = false;
                return known_;
            }
            if (known_) return known_;
            writes = writes_;
        }
        std::optional<std::string> answer = inner_->get();
        std::lock_guard guard(lock_);
        // If a put() takes writes_ from 4 to 5 during the read, the answer may be the old secret:
        // it is returned but not cached.
        if (answer && writes == writes_) known_ = answer;
        return answer;
    } catch (...) {
        return std::nullopt;  // out of memory: as an unreachable store
    }
}

bool ReadAheadStore::put(const std::string& secret) noexcept {
    wait_for_reading();
    // Held until known_ is updated, so the cache ends with the secret written last.
    std::lock_guard one_write(write_lock_);
    const bool stored = inner_->put(secret);
    std::lock_guard guard(lock_);
    ++writes_;
    reading_unused_ = false;
    known_.reset();
    if (stored) {
        try {
            known_ = secret;
        } catch (...) {
            // Out of memory: nothing is known, and the next get() asks the store.
        }
    }
    return stored;
}

bool ReadAheadStore::remove() noexcept {
    wait_for_reading();
    std::lock_guard one_write(write_lock_);
    const bool removed = inner_->remove();
    std::lock_guard guard(lock_);
    ++writes_;
    reading_unused_ = false;
    known_.reset();
    return removed;
}

}  // namespace talvero::account
