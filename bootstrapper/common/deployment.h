// The deployment values the launcher talks to. The program uses the compiled-in
// values; tests and harnesses point one build at local services on any loopback
// port by installing other values before any request is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace talvero {

struct Deployment {
    std::string storage_bucket;
    std::string api_key;      // FIREBASE_WEB_API_KEY
    std::string website_url;  // scheme and host, no trailing /
    std::string
        identity_toolkit_url;  // base; SIGN_IN_URL = base + /v1/accounts:signInWithPassword?key=
    std::string secure_token_url;  // base; REFRESH_URL = base + /v1/token?key=
    std::string storage_url;       // base of the v0 REST API
    std::string public_key_hex;    // publisher's Ed25519 key
    std::string ca_bundle;         // extra trusted CA file, may be empty
    // Refuse a delivery without a valid delivery_signature even on a first
    // installation (else only once a bound delivery is installed).
    bool require_bound_delivery = false;

    // Bounds on what a server can make the launcher do. Downloads and unpacking stop
    // before they would leave less than space_reserve bytes free on the target's
    // volume; a download that receives fewer than min_transfer_bytes over any
    // transfer_window is a time-out.
    std::uint64_t space_reserve = 128ull << 20;
    std::chrono::milliseconds transfer_window{30000};
    std::uint64_t min_transfer_bytes = 16u << 10;

    static Deployment compiled();

    std::string sign_in_url() const;
    std::string refresh_url() const;
};

// The values in force for this process; the compiled-in ones until replaced.
const Deployment& deployment();

// Replaces the values in force. Call before any worker thread makes a request.
void set_deployment(Deployment d);

}  // namespace talvero
