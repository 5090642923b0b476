/*
 * Holds a single secret in an optional guarded by a mutex, so calls from several threads take
 * turns; reading yields a copy, or nullopt before the first put and after a remove.
 */
#include "memory_credential_store.h"

#include <mutex>

namespace talvero::platform {

namespace {

class MemoryCredentialStore final : public CredentialStore {
public:
    std::optional<std::string> get() noexcept override {
        std::lock_guard lock(mutex_);
        return secret_;
    }
    bool put(const std::string& secret) noexcept override {
        std::lock_guard lock(mutex_);
        // Copying the string can throw when memory runs out, and an exception leaving a noexcept
        // function would end the process, so it becomes false.
        try {
            secret_ = secret;
        } catch (...) {
            return false;
        }
        return true;
    }
    bool remove() noexcept override {
        std::lock_guard lock(mutex_);
        secret_.reset();
        return true;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> secret_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store() {
    return std::make_unique<MemoryCredentialStore>();
}

}  // namespace talvero::platform
