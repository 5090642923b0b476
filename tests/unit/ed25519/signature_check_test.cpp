// The signature check as the manifest checks call it: hexadecimal text in, one yes or no out,
// decided by whichever verifier this build selects.
#include "update_verify/update_verify.h"

#include "ed25519_pur/ed25519_pur.h"
#include "update_verify/hex.h"

#include "openssl_ed25519.h"
#include "rfc8032_vectors.h"
#include "wycheproof.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using ed25519_test::Bytes;
using ed25519_test::from_hex;
using update_verify::_verifica_semnatura;

constexpr bool OPENSSL_DECIDES = TALVERO_OPENSSL_DECIDES != 0;

bool check(std::string_view pub, std::string_view sig, const Bytes& msg) {
    return _verifica_semnatura(pub, sig, msg);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Pairs of digits joined by sep.
std::string spaced(std::string_view hex, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += sep;
        out += hex.substr(i, 2);
    }
    return out;
}

TEST(DecodeHex, Table) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {" \t\n\v\f\r", Bytes{}},
        {"00ff7A", Bytes{0x00, 0xff, 0x7a}},
        {"aBcD", Bytes{0xab, 0xcd}},
        {"  0a\r\n1b\t\t2c \f\v", Bytes{0x0a, 0x1b, 0x2c}},
        {"0", std::nullopt},
        {"0a1", std::nullopt},
        {"0a 1", std::nullopt},
        {"0 a", std::nullopt},
        {"0a\n1b\n ", Bytes{0x0a, 0x1b}},
        {"0g", std::nullopt},
        {"0x0a", std::nullopt},
        {"-0a", std::nullopt},
        {std::string("0a\0"
                     "1b",
                     5),
         std::nullopt},
        {"0a\xc2\xa0"
         "1b",
         std::nullopt},                              // no-break space, beyond ASCII
        {"\xef\xbc\x90\xef\xbc\x90", std::nullopt},  // full-width digits
        {"\xe9"
         "0",
         std::nullopt},  // a lone Latin-1 byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_verify::decode_hex(c.text), c.bytes) << "'" << c.text << "'";
}

TEST(SignatureCheck, HexFormsAndLengths) {
    const auto& v = ed25519_test::RFC8032_VECTORS[2];
    const std::string pub(v.pub), sig(v.sig);
    const Bytes msg = from_hex(v.msg);
    std::string mixed = sig;
    for (std::size_t i = 0; i < mixed.size(); i += 3)
        mixed[i] = static_cast<char>(std::toupper(mixed[i]));
    std::string inner_space = sig;
    inner_space.insert(11, " ");  // between the two digits of byte 5
    struct Case {
        const char* name;
        std::string pub, sig;
        bool valid;
    } cases[] = {
        {"lower case", pub, sig, true},
        {"upper case", upper(pub), upper(sig), true},
        {"mixed case", pub, mixed, true},
        {"spaces between byte pairs", spaced(pub, " "), spaced(sig, " "), true},
        {"line breaks between byte pairs", spaced(pub, "\n"), spaced(sig, "\r\n"), true},
        {"every white space, before and after", " \t\n" + pub + "\v\f\r",
         "\r\n" + spaced(sig, "\t \v") + "\n", true},
        {"a space inside a byte pair", pub, inner_space, false},
        {"odd number of digits", pub, sig.substr(1), false},
        {"odd number of digits in the key", pub + "0", sig, false},
        {"a character beyond ASCII", pub, sig.substr(0, 20) + "\xc3\xa9" + sig.substr(22), false},
        {"a non-hex letter", pub, "g" + sig.substr(1), false},
        {"empty signature", pub, "", false},
        {"empty key", "", sig, false},
        {"63-byte signature", pub, sig.substr(0, 126), false},
        {"65-byte signature", pub, sig + "00", false},
        {"31-byte key (library refuses the key)", pub.substr(0, 62), sig, false},
        {"33-byte key (library refuses the key)", pub + "00", sig, false},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.pub, c.sig, msg), c.valid) << c.name;
}

TEST(SignatureCheck, Rfc8032VectorsAndFlippedBits) {
    for (const auto& v : ed25519_test::RFC8032_VECTORS) {
        SCOPED_TRACE(std::string(v.name));
        const Bytes msg = from_hex(v.msg);
        EXPECT_TRUE(check(v.pub, v.sig, msg));
        for (std::size_t digit = 0; digit < v.sig.size(); digit += 7) {
            std::string sig(v.sig);
            sig[digit] = sig[digit] == '0' ? '1' : '0';
            EXPECT_FALSE(check(v.pub, sig, msg)) << "signature digit " << digit;
        }
        for (std::size_t digit = 0; digit < v.pub.size(); digit += 5) {
            std::string pub(v.pub);
            pub[digit] = pub[digit] == '0' ? '1' : '0';
            EXPECT_FALSE(check(pub, v.sig, msg)) << "key digit " << digit;
        }
        Bytes other = msg;
        if (other.empty())
            other.push_back(0);
        else
            other[0] ^= 1;
        EXPECT_FALSE(check(v.pub, v.sig, other));
    }
}

// libcrypto, like the built-in verifier, gives the file's answer on every case: it checks
// s < L, compares R as bytes against the canonical encoding it computes, and the file holds
// no non-canonical key, where the two differ (next test).
TEST(SignatureCheck, WycheproofCases) {
    for (const auto& c : ed25519_test::load_wycheproof()) {
        const std::string sig_spaced = spaced(c.sig_hex, " ");
        EXPECT_EQ(check(c.pub_hex, c.sig_hex, from_hex(c.msg_hex)), c.valid)
            << "tcId " << c.id << " (" << c.comment << ")";
        EXPECT_EQ(check(upper(c.pub_hex), sig_spaced, from_hex(c.msg_hex)), c.valid)
            << "tcId " << c.id << ", upper-case key, spaced signature";
    }
}

// Non-canonical encodings of the neutral element as a key: y written as p + 1 (read modulo p
// it is 1), with or without the sign bit, and y = 1 with the sign bit although x = 0. Under
// that key R = [r]B, s = r holds for any message. libcrypto reduces y and ignores the sign of
// a zero x, so it accepts; the built-in decoding refuses y >= p and x = 0 with the sign bit.
// The answer therefore tells which verifier decided: with OpenSSL the built-in one is not
// consulted, even where it would say no.
TEST(SignatureCheck, TheSelectedVerifierAloneDecides) {
    // r = 1: R = B, s = 1.
    const std::string sig =
        "5866666666666666666666666666666666666666666666666666666666666666"
        "0100000000000000000000000000000000000000000000000000000000000000";
    const std::string key_neutral =
        "0100000000000000000000000000000000000000000000000000000000000000";
    const Bytes msg = {'m', 'a', 'n', 'i', 'f', 'e', 's', 't'};

    // Both verifiers accept the canonical form: the signature itself is sound.
    ASSERT_TRUE(ed25519_test::openssl_verify(from_hex(key_neutral), from_hex(sig), msg));
    ASSERT_TRUE(ed25519_pur::verifica(from_hex(key_neutral), from_hex(sig), msg));
    EXPECT_TRUE(check(key_neutral, sig, msg));

    for (const std::string key :
         {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
          "0100000000000000000000000000000000000000000000000000000000000080"}) {
        const bool library = ed25519_test::openssl_verify(from_hex(key), from_hex(sig), msg);
        const bool builtin = ed25519_pur::verifica(from_hex(key), from_hex(sig), msg);
        ASSERT_TRUE(library) << key << ": libcrypto no longer accepts this encoding; revisit";
        ASSERT_FALSE(builtin) << key;
        EXPECT_EQ(check(key, sig, msg), OPENSSL_DECIDES ? library : builtin) << key;
    }
}

TEST(SignatureCheck, SPlusLIsRefused) {
    const auto& v = ed25519_test::RFC8032_VECTORS[0];
    Bytes sig = from_hex(v.sig);
    const Bytes l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned t = sig[32 + i] + l[i] + carry;
        sig[32 + i] = static_cast<std::uint8_t>(t);
        carry = t >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(check(v.pub, ed25519_test::to_hex(sig), from_hex(v.msg)));
}

}  // namespace
