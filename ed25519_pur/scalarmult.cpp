#include "ed25519_pur/internal.h"

#include <array>
#include <cstdint>

namespace ed25519_pur {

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
