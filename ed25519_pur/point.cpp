// Points of edwards25519 in extended coordinates: the curve constants, recovering x, the
// curve test, decoding and encoding, addition, doubling and scalar multiplication.
#include "ed25519_pur/internal.h"

#include <array>
#include <cstdint>

namespace ed25519_pur {

namespace {

Bytes32 le_bytes_of_hex(const char* hex_be) {
    // hex_be: 64 digits, most significant first.
    Bytes32 out{};
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (int i = 0; i < 32; ++i) {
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

// w = u / v with u = y^2 - 1, v = d y^2 + 1 (never 0: -1/d is not a square), the candidate
// root w^((p+3)/8), corrected by sqrt(-1) when its square is not w, then made even. When w
// is not a square the result is returned anyway; _decode_point's curve test rejects it.
Fe x_recover_with(const Fe& y, const Fe& d, const Fe& sqrt_minus_one) {
    // (p + 3) / 8 = 2^252 - 2.
    static constexpr Bytes32 exponent = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, fe_one());
    const Fe v = fe_add(fe_mul(d, yy), fe_one());
    const Fe w = fe_mul(u, _inv(v));
    Fe x = fe_pow(w, exponent);
    if (!fe_equal(fe_sq(x), w)) x = fe_mul(x, sqrt_minus_one);
    if (fe_is_odd(x)) x = fe_neg(x);
    return x;
}

Fe _x_recover(const Fe& y) {
    const Constants& c = constants();
    return x_recover_with(y, c.D, c.I);
}

bool _pe_curba(const Point& p) {
    const Fe xx = fe_sq(p.X);
    const Fe yy = fe_sq(p.Y);
    const Fe zz = fe_sq(p.Z);
    const Fe lhs = fe_mul(fe_sub(yy, xx), zz);  // -XX ZZ + YY ZZ
    const Fe rhs = fe_add(fe_sq(zz), fe_mul(constants().D, fe_mul(xx, yy)));
    return fe_is_zero(fe_sub(lhs, rhs));
}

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
    if (x_zero && sign) return std::nullopt;
    if (fe_is_odd(x) != sign) x = fe_neg(x);
    const Point p{x, y, fe_one(), fe_mul(x, y)};
    if (!_pe_curba(p)) return std::nullopt;
    return p;
}

Bytes32 _encode_point(const Point& p) {
    const Fe zi = _inv(p.Z);
    const Fe x = fe_mul(p.X, zi);
    Bytes32 out = fe_tobytes(fe_mul(p.Y, zi));
    if (fe_is_odd(x)) out[31] |= 0x80;
    return out;
}

// RFC 8032 5.1.4 extended-coordinate addition (a = -1). It is complete on the curve, so the
// same formula doubles (Q = P) and handles the neutral element.
Point _edwards_add(const Point& p, const Point& q) {
    const Fe a = fe_mul(fe_sub(p.Y, p.X), fe_sub(q.Y, q.X));
    const Fe b = fe_mul(fe_add(p.Y, p.X), fe_add(q.Y, q.X));
    const Fe c = fe_mul(fe_mul(p.T, constants().D2), q.T);
    const Fe zz = fe_mul(p.Z, q.Z);
    const Fe d = fe_add(zz, zz);
    const Fe e = fe_sub(b, a);
    const Fe f = fe_sub(d, c);
    const Fe g = fe_add(d, c);
    const Fe h = fe_add(b, a);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// RFC 8032 5.1.4 doubling (a = -1): every intermediate is an fe_add, fe_sub or fe_sq
// result, so all limbs stay below 2^52.
Point _edwards_double(const Point& p) {
    const Fe a = fe_sq(p.X);
    const Fe b = fe_sq(p.Y);
    const Fe zz = fe_sq(p.Z);
    const Fe c = fe_add(zz, zz);
    const Fe h = fe_add(a, b);
    const Fe e = fe_sub(h, fe_sq(fe_add(p.X, p.Y)));
    const Fe g = fe_sub(a, b);
    const Fe f = fe_add(c, g);
    return Point{fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// The recursion [e]P = 2[e/2]P (+ P when e is odd) unrolled: start from the neutral element
// at the top set bit and, for each bit down to bit 0, double and then add P when the bit is 1.
// e = 0 gives the neutral element itself. Variable time: only public scalars are multiplied.
Point _scalarmult(const Point& p, const Bytes32& e) {
    int top = 255;
    while (top >= 0 && ((e[top / 8] >> (top % 8)) & 1) == 0) --top;
    Point q = neutral();
    for (int bit = top; bit >= 0; --bit) {
        q = _edwards_add(q, q);
        if ((e[bit / 8] >> (bit % 8)) & 1) q = _edwards_add(q, p);
    }
    return q;
}

namespace {

// Width-5 signed digits: e = sum naf[i] 2^i with every digit 0 or odd in [-15, 15], and
// between two non-zero digits at least four zeros. 257 places hold any 256-bit e.
constexpr int NAF_WIDTH = 5;
constexpr int NAF_PLACES = 257;
using Naf = std::array<std::int8_t, NAF_PLACES>;

Naf signed_digits(const Bytes32& e) {
    // The bits of e with room above for the carries a negative digit leaves.
    std::array<std::uint8_t, NAF_PLACES + NAF_WIDTH> bits{};
    for (int i = 0; i < 256; ++i) bits[i] = (e[i / 8] >> (i % 8)) & 1;
    Naf naf{};
    for (int i = 0; i < NAF_PLACES; ++i) {
        if (bits[i] == 0) continue;
        int v = 0;
        for (int j = NAF_WIDTH - 1; j >= 0; --j) {
            v = 2 * v + bits[i + j];
            bits[i + j] = 0;
        }
        if (v >= 1 << (NAF_WIDTH - 1)) {
            // v - 32 here and 32 carried into place i + 5.
            v -= 1 << NAF_WIDTH;
            int j = i + NAF_WIDTH;
            while (bits[j] == 1) bits[j++] = 0;
            bits[j] = 1;
        }
        naf[i] = static_cast<std::int8_t>(v);
    }
    return naf;
}

// P, 3P, 5P, ..., 15P.
std::array<Point, 8> odd_multiples(const Point& p) {
    std::array<Point, 8> t;
    t[0] = p;
    const Point twice = _edwards_double(p);
    for (std::size_t i = 1; i < t.size(); ++i) t[i] = _edwards_add(t[i - 1], twice);
    return t;
}

Point negated(const Point& p) {
    return Point{fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)};
}

// r + [d]P for an odd digit d in [-15, 15] from P's odd multiples.
Point add_digit(const Point& r, const std::array<Point, 8>& multiples, int d) {
    return d > 0 ? _edwards_add(r, multiples[d / 2]) : _edwards_add(r, negated(multiples[-d / 2]));
}

}  // namespace

Point _double_scalarmult(const Bytes32& a, const Point& p, const Bytes32& b, const Point& q) {
    const Naf da = signed_digits(a), db = signed_digits(b);
    int top = NAF_PLACES - 1;
    while (top >= 0 && da[top] == 0 && db[top] == 0) --top;
    if (top < 0) return neutral();
    const std::array<Point, 8> pm = odd_multiples(p), qm = odd_multiples(q);
    Point r = neutral();
    for (int i = top; i >= 0; --i) {
        // The first doubling would double the neutral element: skipped.
        if (i != top) r = _edwards_double(r);
        if (da[i] != 0) r = add_digit(r, pm, da[i]);
        if (db[i] != 0) r = add_digit(r, qm, db[i]);
    }
    return r;
}

}  // namespace ed25519_pur
