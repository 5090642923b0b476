// The credential store read once ahead of its first use, and what is known of its
// entry kept for the rest of the process.
#pragma once

#include "platform/credential_store.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace talvero::account {

// Starts reading the entry of `inner` on a thread of its own as it is made, so that
// the OS store's first answer (a D-Bus session and a key exchange on Linux) comes
// while the window is being built rather than in front of it. Every call waits for
// that reading to end (it is bounded by the store's own limit):
//   - the reading answers the first get();
//   - a secret read or stored answers every later get() until the next put() or
//     remove(); a reading that found nothing is not kept, so a store that comes up
//     late is asked again;
//   - put() and remove() go to the store, one at a time; a failed put() or any
//     remove() forgets what was known.
// Only this process writes the entry while it holds the install folder's lock.
class ReadAheadStore final : public platform::CredentialStore {
public:
    explicit ReadAheadStore(std::unique_ptr<platform::CredentialStore> inner);
    ~ReadAheadStore() override;

    ReadAheadStore(const ReadAheadStore&) = delete;
    ReadAheadStore& operator=(const ReadAheadStore&) = delete;

    std::optional<std::string> get() noexcept override;
    bool put(const std::string& secret) noexcept override;
    bool remove() noexcept override;

private:
    void wait_for_reading() noexcept;

    std::unique_ptr<platform::CredentialStore> inner_;
    std::mutex lock_;
    std::condition_variable read_;
    bool reading_done_ = false;
    bool reading_unused_ = false;  // the reading's answer waits for the first get()
    std::optional<std::string> known_;
    std::uint64_t writes_ = 0;  // a get() keeps its answer only when no write came between
    std::mutex write_lock_;     // one put() or remove() at a time
    std::thread reader_;        // last: it uses the members above
};

}  // namespace talvero::account
