// The operations the verifier is built from, reachable for tests. Field elements are
// loose limb forms (see fe.h); points are extended coordinates (X, Y, Z, T) standing for
// x = X/Z, y = Y/Z with x*y = T/Z.
#pragma once

#include "ed25519_pur/fe.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ed25519_pur {

struct Point {
    Fe X, Y, Z, T;
};

// (0, 1, 1, 0).
Point neutral();

// The curve constants, computed on first use (thread-safe) and read-only afterwards.
struct Constants {
    Bytes32 P;  // 2^255 - 19, little-endian
    Bytes32 L;  // the order of B, little-endian
    Fe D;       // -121665 / 121666
    Fe D2;      // 2 * D, the factor of C in _edwards_add
    Fe I;       // 2^((p-1)/4), a square root of -1
    Fe BY;      // 4 / 5
    Fe BX;      // the even x of BY
    Point B;    // (BX, BY, 1, BX * BY)
};
const Constants& constants();

// The SHA-512 digest. Throws std::runtime_error when the digest facility fails.
std::array<std::uint8_t, 64> _sha512(std::span<const std::uint8_t> data);

// x^(p-2): the inverse of x, 0 for 0.
Fe _inv(const Fe& x);

// The even square root of (y^2 - 1) / (d y^2 + 1) when one exists; otherwise some value that
// fails the curve test.
Fe _x_recover(const Fe& y);
// The same with d and the square root of -1 given, for computing the constants themselves.
Fe x_recover_with(const Fe& y, const Fe& d, const Fe& sqrt_minus_one);

// The complete extended-coordinate addition; doubling is _edwards_add(P, P).
Point _edwards_add(const Point& p, const Point& q);

// 2P by the dedicated doubling formula (4 squares and 4 products, T of p unused); the
// same point as _edwards_add(P, P) for every point on the curve.
Point _edwards_double(const Point& p);

// [e]P for the 256-bit little-endian integer e, double-and-add from its top set bit.
Point _scalarmult(const Point& p, const Bytes32& e);

// [a]P + [b]Q for 256-bit little-endian a and b over one doubling chain: both scalars in
// width-5 signed digits, each place doubles once and adds the digits' odd multiples of P
// and Q (eight of each, computed per call). Variable time: only public scalars.
Point _double_scalarmult(const Bytes32& a, const Point& p, const Bytes32& b, const Point& q);

// y with the low bit of x in bit 255, both taken from the affine point.
Bytes32 _encode_point(const Point& p);

// The point of a 32-byte encoding, or nothing when the length is wrong, y >= p, x = 0 with
// the sign bit set, or the point is not on the curve.
std::optional<Point> _decode_point(std::span<const std::uint8_t> b);

// -X^2 Z^2 + Y^2 Z^2 - Z^4 - d X^2 Y^2 = 0; T is not examined.
bool _pe_curba(const Point& p);

}  // namespace ed25519_pur
