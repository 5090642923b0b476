// Owning handles for the OpenSSL objects that the launcher, its tools and its tests
// hold: each is freed when its handle goes.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace update_verify {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace update_verify
