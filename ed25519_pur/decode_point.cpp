/*
 * Decodes 32 bytes into a curve point, or nothing when they are refused: the low 255 bits are y,
 * which must be below p, and the top bit chooses between x and -x by parity.
 */
#include "ed25519_pur/internal.h"

namespace ed25519_pur {

namespace {

// y (bit 255 cleared) >= p, compared byte by byte from the most significant end.
bool at_least_p(std::span<const std::uint8_t> b) {
    const Bytes32& p = constants().P;
    for (int i = 31; i >= 0; --i) {
        const std::uint8_t byte = i == 31 ? static_cast<std::uint8_t>(b[31] & 0x7f) : b[i];
        if (byte != p[i]) return byte > p[i];
    }
    return true;
}

}  // namespace

std::optional<Point> _decode_point(std::span<const std::uint8_t> b) {
    if (b.size() != 32) return std::nullopt;
    const bool sign = (b[31] >> 7) != 0;
    if (at_least_p(b)) return std::nullopt;
    const Fe y = fe_frombytes(b.data());
    Fe x = _x_recover(y);
    const bool x_zero = fe_is_zero(x);
    // Negating zero gives zero, so x = 0 can never match a set sign bit.
    if (x_zero && sign) return std::nullopt;
    if (fe_is_odd(x) != sign) x = fe_neg(x);
    const Point p{x, y, fe_one(), fe_mul(x, y)};
    if (!_pe_curba(p)) return std::nullopt;
    return p;
}

}  // namespace ed25519_pur
