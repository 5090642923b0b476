// Owners of the curl handles the client uses. The process has one share (DNS cache,
// TLS sessions) and a pool of easy handles, each with its own connections: a
// request takes an idle handle (the most recently used first) and gives it back
// when it ends, so consecutive requests reuse a connection, whichever thread makes
// them, and no two requests ever use one connection at once.
#pragma once

#include <curl/curl.h>

#include <string>

namespace talvero::net {

// The process-wide share; made on first use and never destroyed, because detached
// workers may still be inside a request when the process exits.
CURLSH* process_share();

// An easy handle of the pool, reset for a new request, for the lease's life. A
// request made from inside a callback of another request gets a handle of its own.
class EasyLease {
public:
    EasyLease();
    ~EasyLease();
    EasyLease(const EasyLease&) = delete;
    EasyLease& operator=(const EasyLease&) = delete;
    CURL* get() const { return curl_; }

    // The handle is not reused: after a failed transfer curl may keep state that
    // a reset does not clear (it then refuses a new receive buffer size).
    void discard() { discard_ = true; }

private:
    CURL* curl_;
    bool discard_ = false;
};

// A curl_slist of request headers.
class StringList {
public:
    StringList() = default;
    ~StringList();
    StringList(const StringList&) = delete;
    StringList& operator=(const StringList&) = delete;
    void append(const std::string& line);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace talvero::net
