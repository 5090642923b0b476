// The built-in verifier and libcrypto must give the same answer on seeded random signatures,
// on the same signatures with one bit flipped, and on random point encodings.
#include "ed25519_pur/ed25519_pur.h"

#include "openssl_ed25519.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

namespace {

using ed25519_test::Bytes;

enum class Kind { valid, flip_r, flip_s, flip_key, flip_message, random_r, random_key };

const char* name(Kind k) {
    switch (k) {
        case Kind::valid:
            return "valid";
        case Kind::flip_r:
            return "flip_r";
        case Kind::flip_s:
            return "flip_s";
        case Kind::flip_key:
            return "flip_key";
        case Kind::flip_message:
            return "flip_message";
        case Kind::random_r:
            return "random_r";
        case Kind::random_key:
            return "random_key";
    }
    return "?";
}

void PrintTo(Kind k, std::ostream* os) {
    *os << name(k);
}

constexpr int KINDS = 7;
constexpr int CASES_PER_KIND = (TALVERO_DIFFERENTIAL_CASES + KINDS - 1) / KINDS;

// TALVERO_DIFFERENTIAL_SEED reruns another sequence; a failure prints the seed of its case.
std::uint64_t base_seed() {
    const char* s = std::getenv("TALVERO_DIFFERENTIAL_SEED");
    return s ? std::strtoull(s, nullptr, 0) : 0x7a1e5e0d2026ULL;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

void flip(Bytes& b, std::size_t from, std::size_t len, std::mt19937_64& rng) {
    const std::size_t bit = rng() % (len * 8);
    b[from + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
}

// The one legitimate difference: libcrypto reads a key's y modulo p and lets x = 0 carry the
// sign bit, so it accepts the non-canonical encodings of a key; the built-in decoding refuses
// y >= p and x = 0 with the sign bit set. R is compared as bytes by libcrypto and decoded
// strictly here, so both refuse a non-canonical R alike.
const char* known_difference(const Bytes& pub) {
    Bytes y = pub;
    y[31] &= 0x7f;
    const bool sign = (pub[31] & 0x80) != 0;
    bool at_least_p = y[0] >= 0xed && y[31] == 0x7f;
    for (std::size_t i = 1; i < 31 && at_least_p; ++i) at_least_p = y[i] == 0xff;
    if (at_least_p)
        return "key with y >= p: libcrypto reduces it, the built-in decoding refuses it";
    Bytes one(32, 0), minus_one(32, 0xff);
    one[0] = 1;
    minus_one[0] = 0xec;
    minus_one[31] = 0x7f;
    if (sign && (y == one || y == minus_one))
        return "key with x = 0 and the sign bit: libcrypto accepts it, the built-in decoding "
               "refuses it";
    return nullptr;
}

class Differential : public ::testing::TestWithParam<Kind> {};

TEST_P(Differential, BuiltinAgreesWithLibcrypto) {
    const Kind kind = GetParam();
    const std::uint64_t seed0 = base_seed() + static_cast<std::uint64_t>(kind) * 0x1000000ULL;
    int accepted = 0;
    for (int i = 0; i < CASES_PER_KIND; ++i) {
        const std::uint64_t seed = seed0 + static_cast<std::uint64_t>(i);
        std::mt19937_64 rng(seed);
        const ed25519_test::Signer signer(random_bytes(rng, 32));
        Bytes pub = signer.public_key();
        Bytes msg = random_bytes(rng, rng() % 300);
        Bytes sig = signer.sign(msg);
        switch (kind) {
            case Kind::valid:
                break;
            case Kind::flip_r:
                flip(sig, 0, 32, rng);
                break;
            case Kind::flip_s:
                flip(sig, 32, 32, rng);
                break;
            case Kind::flip_key:
                flip(pub, 0, 32, rng);
                break;
            case Kind::flip_message:
                if (msg.empty())
                    msg.push_back(static_cast<std::uint8_t>(rng()));
                else
                    flip(msg, 0, msg.size(), rng);
                break;
            case Kind::random_r: {
                const Bytes r = random_bytes(rng, 32);
                std::copy(r.begin(), r.end(), sig.begin());
                break;
            }
            case Kind::random_key:
                pub = random_bytes(rng, 32);
                break;
        }
        const bool builtin = ed25519_pur::verifica(pub, sig, msg);
        const bool reference = ed25519_test::openssl_verify(pub, sig, msg);
        accepted += builtin ? 1 : 0;
        if (const char* why = known_difference(pub)) {
            ASSERT_FALSE(builtin) << why << "; seed " << seed;
            continue;
        }
        ASSERT_EQ(builtin, reference)
            << name(kind) << " case " << i << ", seed " << seed
            << " (TALVERO_DIFFERENTIAL_SEED=" << base_seed() << ")\n key "
            << ed25519_test::to_hex(pub) << "\n sig " << ed25519_test::to_hex(sig) << "\n msg "
            << ed25519_test::to_hex(msg);
    }
    // A genuine signature always verifies; an altered one essentially never does.
    if (kind == Kind::valid)
        EXPECT_EQ(accepted, CASES_PER_KIND);
    else
        EXPECT_EQ(accepted, 0);
}

INSTANTIATE_TEST_SUITE_P(Seeded, Differential,
                         ::testing::Values(Kind::valid, Kind::flip_r, Kind::flip_s, Kind::flip_key,
                                           Kind::flip_message, Kind::random_r, Kind::random_key),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace
