#include "net/curl_handles.h"

#include "net/http_client.h"

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace talvero::net {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// curl_global_init is not thread-safe; the first request initialises it once.
void global_init() {
    static const bool done = [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw TransportError(TransportError::Kind::other, "curl_global_init failed");
        }
        return true;
    }();
    (void)done;
}

// One mutex per kind of shared data, so the DNS cache and the TLS sessions are
// locked independently.
class Share {
public:
    Share() : share_(curl_share_init()) {
        if (!share_) throw TransportError(TransportError::Kind::other, "curl_share_init failed");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        // Not the connection pool: curl's shared pool is not safe between threads (a
        // handle cleaned up on one thread closes connections that another thread is
        // using). Each handle of EasyPool keeps its own connections instead.
    }
    ~Share() { curl_share_cleanup(share_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    CURLSH* get() const { return share_; }

private:
    static std::mutex& mutex_for(void* user, curl_lock_data data) {
        auto* self = static_cast<Share*>(user);
        const auto i = static_cast<std::size_t>(data);
        return self->mutexes_[i < self->mutexes_.size() ? i : 0];
    }
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        mutex_for(user, data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { mutex_for(user, data).unlock(); }

    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

EasyHandle new_easy() {
    global_init();
    EasyHandle h(curl_easy_init());
    if (!h) throw TransportError(TransportError::Kind::other, "curl_easy_init failed");
    return h;
}

// Idle easy handles, each with its connections, for whichever thread asks next; the
// most recently used first, since its connection is the likeliest to be alive. No
// handle is ever cleaned up when its thread ends: under the Windows threads of this
// toolchain a thread-exit clean-up of a handle crashes the process (curl's cleanup
// then reads freed memory), and download workers end after every update.
class EasyPool {
public:
    CURL* take() {
        {
            std::lock_guard lock(m_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return new_easy().release();
    }

    void give(CURL* h) {
        {
            std::lock_guard lock(m_);
            if (idle_.size() < MAX_IDLE) {
                idle_.push_back(h);
                return;
            }
        }
        curl_easy_cleanup(h);
    }

private:
    // The download workers, the update run and the sign-in, with room to spare.
    static constexpr std::size_t MAX_IDLE = 16;
    std::mutex m_;
    std::vector<CURL*> idle_;
};

EasyPool& easy_pool() {
    static EasyPool* const pool = new EasyPool();  // immortal, as the share
    return *pool;
}

}  // namespace

CURLSH* process_share() {
    global_init();
    static Share* const share = new Share();  // deliberately immortal, see header
    return share->get();
}

EasyLease::EasyLease() : curl_(easy_pool().take()) {
    curl_easy_reset(curl_);
}

EasyLease::~EasyLease() {
    if (discard_) {
        curl_easy_cleanup(curl_);
    } else {
        easy_pool().give(curl_);
    }
}

StringList::~StringList() {
    curl_slist_free_all(list_);
}

void StringList::append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) throw std::bad_alloc();
    list_ = next;
}

}  // namespace talvero::net
