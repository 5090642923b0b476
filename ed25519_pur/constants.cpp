/*
 * Derives the curve constants from a few hex numbers and small fractions, and serves them as one
 * table. The first constants() call runs compute(); later calls from any thread read the finished
 * table.
 */
#include "ed25519_pur/internal.h"

namespace ed25519_pur {

namespace {

Bytes32 le_bytes_of_hex(const char* hex_be) {
    // hex_be: 64 digits, most significant first.
    Bytes32 out{};
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (int i = 0; i < 32; ++i) {
        // Reverses the byte order: the last pair "ed" of P becomes 14 * 16 + 13 = 237 in out[0].
        out[31 - i] =
            static_cast<std::uint8_t>(nibble(hex_be[2 * i]) * 16 + nibble(hex_be[2 * i + 1]));
    }
    return out;
}

Constants compute() {
    Constants c{};
    c.P = le_bytes_of_hex("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    c.L = le_bytes_of_hex("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");

    // (p - 1) / 4 = 2^253 - 5.
    const Bytes32 quarter =
        le_bytes_of_hex("1ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffb");

    c.D = fe_mul(fe_neg(fe_small(121665)), _inv(fe_small(121666)));
    c.D2 = fe_add(c.D, c.D);
    c.I = fe_pow(fe_small(2), quarter);
    c.BY = fe_mul(fe_small(4), _inv(fe_small(5)));
    c.BX = x_recover_with(c.BY, c.D, c.I);
    c.B = Point{c.BX, c.BY, fe_one(), fe_mul(c.BX, c.BY)};
    return c;
}

}  // namespace

Point neutral() {
    return Point{fe_zero(), fe_one(), fe_one(), fe_zero()};
}

const Constants& constants() {
    static const Constants table = compute();
    return table;
}

}  // namespace ed25519_pur
