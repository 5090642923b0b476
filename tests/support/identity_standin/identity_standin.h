// Test fixture: a scripted stand-in for the identity service, served from the
// test process on a free port of 127.0.0.1.
//
//   talvero::test::IdentityStandIn idp({.renewal_delay = 300ms, .sign_in_delay = 1500ms});
//   talvero::set_deployment(idp.deployment());  // sign-in and renewal now go to it
//   idp.sign_ins(); idp.renewals();              // requests answered so far
//
// Every password sign-in succeeds for the e-mail it was given (uid "standin-uid")
// and every renewal answers with a fresh ID token, each after its delay. The
// tokens carry a readable payload, so the uid can be taken from them.
#pragma once

#include "common/deployment.h"

#include <chrono>
#include <memory>

namespace talvero::test {

class IdentityStandIn {
public:
    struct Options {
        std::chrono::milliseconds renewal_delay{0};
        std::chrono::milliseconds sign_in_delay{0};
    };

    explicit IdentityStandIn(Options options);
    IdentityStandIn() : IdentityStandIn(Options{}) {}
    ~IdentityStandIn();  // stops serving; waits for the requests in flight

    IdentityStandIn(const IdentityStandIn&) = delete;
    IdentityStandIn& operator=(const IdentityStandIn&) = delete;

    // The compiled-in deployment values with both identity endpoints pointed here.
    Deployment deployment() const;
    std::string base_url() const;

    int sign_ins() const;  // password sign-ins answered
    int renewals() const;  // token renewals answered

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace talvero::test
