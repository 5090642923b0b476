// The built-in verifier against published vectors and the acceptance rules of its decoding.
#include "ed25519_pur/ed25519_pur.h"
#include "ed25519_pur/internal.h"

#include "openssl_ed25519.h"
#include "rfc8032_vectors.h"
#include "wycheproof.h"

#include <gtest/gtest.h>

namespace {

using ed25519_test::Bytes;
using ed25519_test::from_hex;

bool verify(const Bytes& pub, const Bytes& sig, const Bytes& msg) {
    return ed25519_pur::verifica(pub, sig, msg);
}

// Bits count from the least significant bit of byte 0, so bit 255 is the top bit of byte 31: the
// sign of x in an encoded point. The argument is a copy, so the caller's bytes stay as they were.
Bytes flipped(Bytes b, std::size_t bit) {
    b[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return b;
}

TEST(Verifica, Rfc8032VectorsVerifyAndAnyFlippedBitBreaksThem) {
    for (const auto& v : ed25519_test::RFC8032_VECTORS) {
        SCOPED_TRACE(std::string(v.name));
        const Bytes pub = from_hex(v.pub), sig = from_hex(v.sig), msg = from_hex(v.msg);
        // The transcription itself: libcrypto derives the same key and signature.
        const ed25519_test::Signer signer(from_hex(v.secret));
        // These are ASSERTs because the flips below prove something only if the untouched triple
        // is right; a mismatch ends the test at this vector.
        ASSERT_EQ(signer.public_key(), pub);
        ASSERT_EQ(signer.sign(msg), sig);

        EXPECT_TRUE(verify(pub, sig, msg));
        // The first 256 bits are R and the other 256 are S, so both halves are covered bit by bit.
        for (std::size_t bit = 0; bit < sig.size() * 8; ++bit)
            EXPECT_FALSE(verify(pub, flipped(sig, bit), msg)) << "signature bit " << bit;
        for (std::size_t bit = 0; bit < pub.size() * 8; ++bit)
            EXPECT_FALSE(verify(flipped(pub, bit), sig, msg)) << "key bit " << bit;
        // Every bit of short messages; the first, middle and last bytes of long ones.
        for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
            const std::size_t byte = bit / 8;
            // A 1000-byte message has only bytes 0, 500 and 999 flipped: 24 verifications instead
            // of 8000. An empty message never enters the loop, so size() - 1 cannot wrap here.
            if (msg.size() > 64 && byte != 0 && byte != msg.size() / 2 && byte != msg.size() - 1)
                continue;
            EXPECT_FALSE(verify(pub, sig, flipped(msg, bit))) << "message bit " << bit;
        }
        // A zero byte at the end changes the length but no existing bit. It is also the one
        // altered message that an empty vector gets.
        EXPECT_FALSE(verify(pub, sig, [&] {
            Bytes m = msg;
            m.push_back(0);
            return m;
        }()));
    }
}

// The decoding rules give the file's answer on every case: R with x = 0 and the sign bit
// (tcId 151) and every non-canonical R are refused by the decoding, s + kL (63-66) and S just
// above the bound (85) by s < L, the truncated and padded signatures by the length test. The
// file has no non-canonical key, the one place where the rules and libcrypto part ways.
TEST(Verifica, WycheproofCases) {
    for (const auto& c : ed25519_test::load_wycheproof()) {
        EXPECT_EQ(verify(from_hex(c.pub_hex), from_hex(c.sig_hex), from_hex(c.msg_hex)), c.valid)
            << "tcId " << c.id << " (" << c.comment << ")";
    }
}

// ---- Encodings the decoding rules accept or refuse ----------------------------------------

Bytes le32(const char* hex_be) {
    // Reversing lets the constants below be written as ordinary big-endian numbers while the
    // encoding is little-endian: a final "01" becomes byte 0. The length is not checked, so
    // callers pass all 64 digits.
    Bytes b = from_hex(hex_be);
    return Bytes(b.rbegin(), b.rend());
}

Bytes with_sign(Bytes b) {
    // y takes the low 255 bits and bit 255 carries the sign of x. OR sets that bit and leaves y
    // alone; the input must have at least 32 bytes.
    b[31] |= 0x80;
    return b;
}

const Bytes NEUTRAL = le32("0000000000000000000000000000000000000000000000000000000000000001");
const Bytes Y_P_MINUS_1 = le32("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffec");
// p is 2^255 - 19, so the 255-bit field has room for 19 values that are not reduced, from p
// (ending in ed) to 2^255 - 1 (all ones). They would stand for 0 to 18; the constants here take
// the first, the second and the last.
const Bytes Y_P = le32("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
const Bytes Y_P_PLUS_1 = le32("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffee");
const Bytes Y_MAX = le32("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
const Bytes Y_2 = le32("0000000000000000000000000000000000000000000000000000000000000002");

TEST(DecodePoint, AcceptsAndRefusesPerTheRules) {
    struct Case {
        const char* name;
        Bytes encoding;
        bool decodes;
    } cases[] = {
        {"neutral element, y = 1", NEUTRAL, true},
        {"y = 1 with the sign bit (x = 0)", with_sign(NEUTRAL), false},
        {"y = p - 1, the point of order 2 (x = 0)", Y_P_MINUS_1, true},
        {"y = p - 1 with the sign bit (x = 0)", with_sign(Y_P_MINUS_1), false},
        {"y = p", Y_P, false},
        {"y = p with the sign bit", with_sign(Y_P), false},
        {"y = p + 1 (would reduce to 1)", Y_P_PLUS_1, false},
        {"y = p + 1 with the sign bit", with_sign(Y_P_PLUS_1), false},
        {"y = 2^255 - 1", Y_MAX, false},
        {"y = 2^255 - 1 with the sign bit", with_sign(Y_MAX), false},
        {"y = 2 has no x on the curve", Y_2, false},
        {"y = 2 with the sign bit", with_sign(Y_2), false},
        {"the base point", le32("6666666666666666666666666666666666666666666666666666666666666658"),
         true},
        {"31 bytes", Bytes(31, 0), false},
        {"33 bytes",
         [] {
             Bytes b = NEUTRAL;
             b.push_back(0);
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        const auto p = ed25519_pur::_decode_point(c.encoding);
        EXPECT_EQ(p.has_value(), c.decodes) << c.name;
        if (p) {
            // Only a decoded point can be dereferenced, so the refused encodings stop at the check
            // above.
            EXPECT_TRUE(ed25519_pur::_pe_curba(*p)) << c.name;
            const auto back = ed25519_pur::_encode_point(*p);
            // Encoding writes the reduced y, so a decoder that took p + 1 for 1 would give back
            // different bytes here. The comparison thus ties each accepted point to a single
            // spelling.
            EXPECT_EQ(Bytes(back.begin(), back.end()), c.encoding)
                << c.name << ": canonical round trip";
        }
    }
}

// A signature that holds for any message under the key A = neutral element: R = [r]B, s = r.
struct NeutralKeySignature {
    Bytes sig;
    NeutralKeySignature() {
        // The check is [s]B = R + [k]A. With A neutral the term [k]A vanishes whatever the message
        // hash k is, which leaves [r]B = R. This r is 7 + 0x5a * 2^72, far below L, so it also
        // passes the bound on S.
        ed25519_pur::Bytes32 r{};
        r[0] = 7;
        r[9] = 0x5a;
        const auto enc =
            ed25519_pur::_encode_point(ed25519_pur::_scalarmult(ed25519_pur::constants().B, r));
        sig.assign(enc.begin(), enc.end());
        sig.insert(sig.end(), r.begin(), r.end());
    }
};

// [L]B is the neutral element, so S + L satisfies the same curve equation as S, and the refusal
// has to come from the range check. R, the first 32 bytes, is left alone; sig must hold all 64.
Bytes add_l(const Bytes& sig) {
    // S + L, little-endian; s < L < 2^253, so the sum still fits in 32 bytes.
    const auto& l = ed25519_pur::constants().L;
    Bytes out = sig;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0xff + 0xed
        // + 0 = 0x1ec stores 0xec and carries 1 into the next byte.
        const unsigned t = out[32 + i] + l[i] + carry;
        out[32 + i] = static_cast<std::uint8_t>(t);
        carry = t >> 8;
    }
    return out;
}

TEST(Verifica, EdgeCases) {
    const auto& v = ed25519_test::RFC8032_VECTORS[1];
    const Bytes pub = from_hex(v.pub), sig = from_hex(v.sig), msg = from_hex(v.msg);
    // This signature makes the neutral-key rows telling: it would also hold for y = p + 1 reduced
    // to 1, or for x = 0 with its sign ignored. Those two rows can be refused only by the decoding
    // of the key.
    const Bytes neutral_sig = NeutralKeySignature().sig;
    const Bytes r_of = Bytes(sig.begin(), sig.begin() + 32);
    // Swaps in another R and keeps S. With bit 255 of R flipped, the point has the same y and the
    // opposite x, so a comparison of y alone would not tell it from the real one.
    auto with_r = [&](const Bytes& r) {
        Bytes s = r;
        s.insert(s.end(), sig.begin() + 32, sig.end());
        return s;
    };
    struct Case {
        const char* name;
        Bytes pub, sig, msg;
        bool valid;
    } cases[] = {
        {"the vector itself", pub, sig, msg, true},
        {"63-byte signature", pub, Bytes(sig.begin(), sig.end() - 1), msg, false},
        {"65-byte signature", pub,
         [&] {
             Bytes s = sig;
             s.push_back(0);
             return s;
         }(),
         msg, false},
        {"31-byte key", Bytes(pub.begin(), pub.end() - 1), sig, msg, false},
        {"33-byte key",
         [&] {
             Bytes p = pub;
             p.push_back(0);
             return p;
         }(),
         sig, msg, false},
        {"S + L", pub, add_l(sig), msg, false},
        {"key = neutral element (canonical)", NEUTRAL, neutral_sig, msg, true},
        {"same, another message", NEUTRAL, neutral_sig, Bytes{1, 2, 3}, true},
        {"key = neutral element written y = p + 1", Y_P_PLUS_1, neutral_sig, msg, false},
        {"key = neutral element with the sign bit", with_sign(NEUTRAL), neutral_sig, msg, false},
        {"key y = p", Y_P, sig, msg, false},
        {"key y = 2^255 - 1", with_sign(Y_MAX), sig, msg, false},
        {"key y with no x", Y_2, sig, msg, false},
        {"R y = p", pub, with_r(Y_P), msg, false},
        {"R y = 2^255 - 1, sign bit", pub, with_r(with_sign(Y_MAX)), msg, false},
        {"R x = 0 with the sign bit", pub, with_r(with_sign(NEUTRAL)), msg, false},
        {"R y with no x", pub, with_r(Y_2), msg, false},
        {"R negated (sign bit flipped)", pub, with_r(flipped(r_of, 255)), msg, false},
        {"empty signature and key", Bytes{}, Bytes{}, msg, false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify(c.pub, c.sig, c.msg), c.valid) << c.name;
}

}  // namespace
