// One verification of a 200-byte message: the built-in verifier and libcrypto, same key,
// same signature, same run.
#include "ed25519_pur/ed25519_pur.h"

#include "openssl_ed25519.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// Key, signature and 200-byte message come from fixed formulas, so every run times the same input;
// the cast keeps the low 8 bits, so seed[7] is 7 * 37 + 11 = 270, stored as 14.
struct Fixture {
    ed25519_test::Bytes pub, sig, msg;
    Fixture() {
        ed25519_test::Bytes seed(32);
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(i * 37 + 11);
        msg.resize(200);
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 13 + 5);
        const ed25519_test::Signer signer(seed);
        pub = signer.public_key();
        sig = signer.sign(msg);
        // Both verifiers must accept the signature before timing starts, since a rejected one
        // could return early and measure less work.
        if (!ed25519_pur::verifica(pub, sig, msg) || !ed25519_test::openssl_verify(pub, sig, msg))
            std::abort();
    }
};

// Built on the first call, which both benchmarks make ahead of their timed loop.
const Fixture& fixture() {
    static const Fixture f;
    return f;
}

void BM_builtin_verifica(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(ed25519_pur::verifica(f.pub, f.sig, f.msg));
}

void BM_openssl_verify(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(ed25519_test::openssl_verify(f.pub, f.sig, f.msg));
}

}  // namespace

BENCHMARK(BM_builtin_verifica)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_openssl_verify)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
