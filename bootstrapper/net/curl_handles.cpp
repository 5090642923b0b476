#include "net/curl_handles.h"

#include "net/http_client.h"

#include <array>
#include <memory>
#include <mutex>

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

// One mutex per kind of shared data, so the DNS cache, TLS sessions and the
// connection pool are locked independently.
class Share {
public:
    Share() : share_(curl_share_init()) {
        if (!share_) throw TransportError(TransportError::Kind::other, "curl_share_init failed");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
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

// A thread's handle outlives the thread, like the share: its connections stay in
// the shared pool, and curl_easy_cleanup of it as the thread ends, while other
// threads use the pool, crashes curl now and then (seen under Wine after the
// application sync's downloads).
struct ThreadEasy {
    EasyHandle handle;
    bool busy = false;
    ~ThreadEasy() { (void)handle.release(); }
};
thread_local ThreadEasy t_easy;

}  // namespace

CURLSH* process_share() {
    global_init();
    static Share* const share = new Share();  // deliberately immortal, see header
    return share->get();
}

EasyLease::EasyLease() : curl_(nullptr), owned_(false) {
    if (t_easy.busy) {
        curl_ = new_easy().release();
        owned_ = true;
        return;
    }
    if (!t_easy.handle) t_easy.handle = new_easy();
    curl_easy_reset(t_easy.handle.get());
    t_easy.busy = true;
    curl_ = t_easy.handle.get();
}

EasyLease::~EasyLease() {
    if (owned_) {
        curl_easy_cleanup(curl_);
        return;
    }
    if (discard_) t_easy.handle.reset();
    t_easy.busy = false;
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
