// Test fixture: a stand-in storage service for the attacks a compromised bucket or a
// broken CDN can mount. Requests for a target with a rule get the hostile reply;
// every other request goes, unchanged, to the real storage service behind it.
//
//   talvero::test::HostileServer hostile(svc.base_url());
//   hostile.add({.target = "talvero-user/version.json", .kind = Hostility::endless});
//   deployment.storage_url = hostile.base_url();
//
// A target is an object name or "list:<prefix>" (listings of exactly that prefix);
// any other request is named by its path, POSTs included (the identity service's).
// The server listens on a free port of 127.0.0.1 from construction to destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace talvero::test {

enum class Hostility {
    deep,             // status 200, an object whose members nest `size` levels deep
    huge,             // status 200, a JSON object of `size` bytes with its Content-Length
    endless,          // status 200, a body that never ends, sent as fast as it is read
    gzip_bomb,        // a small gzip body (Content-Encoding: gzip) that inflates to `size` bytes
    trickle,          // a body that never ends, one byte every `interval_ms`
    cycling_token,    // listing pages without items whose tokens go A, B, A, B, …
    growing_token,    // listing pages without items, each token one character longer
    extra_name,       // the real listing with one more item named `text`
    bytes,            // status 200, the body `text`
    interim_padding,  // interim 102 replies for ever, each `size` bytes of headers,
                      // one every `interval_ms`; the final reply never comes
};

struct HostileRule {
    std::string target;
    Hostility kind = Hostility::huge;
    std::uint64_t size = 0;
    std::int64_t interval_ms = 1000;
    std::string text{};
};

class HostileServer {
public:
    explicit HostileServer(std::string upstream_base_url);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    // Rules may be added while the server runs; the first added for a target wins.
    void add(HostileRule rule);
    std::string base_url() const;            // http://127.0.0.1:PORT, no trailing /
    std::uint64_t hostile_requests() const;  // requests answered by a rule

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace talvero::test
