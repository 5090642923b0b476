#include "ed25519_pur/scalar.h"

#include "ed25519_pur/internal.h"

namespace ed25519_pur {

namespace {

// A 576-bit unsigned integer in 64-bit little-endian words: wide enough for every
// intermediate below (at most 512 bits plus one carry).
struct Wide {
    std::uint64_t w[9] = {};
};

// c = L - 2^252, so 2^252 = -c (mod L); c < 2^125.
constexpr std::uint64_t C_LO = 0x5812631a5cf5d3edULL;
constexpr std::uint64_t C_HI = 0x14def9dea2f79cd6ULL;

Wide from_bytes(const std::uint8_t* b, int n) {
    Wide r;
    for (int i = n - 1; i >= 0; --i) r.w[i / 8] |= std::uint64_t{b[i]} << (8 * (i % 8));
    return r;
}

Wide low252(Wide a) {
    a.w[3] &= (std::uint64_t{1} << 60) - 1;
    for (int i = 4; i < 9; ++i) a.w[i] = 0;
    return a;
}

Wide high252(const Wide& a) {
    Wide r;
    for (int i = 0; i + 3 < 9; ++i) {
        r.w[i] = a.w[i + 3] >> 60;
        if (i + 4 < 9) r.w[i] |= a.w[i + 4] << 4;
    }
    return r;
}

// a * c; callers keep a below 2^448 so the product fits.
Wide times_c(const Wide& a) {
    Wide r;
    for (int i = 0; i < 8; ++i) {
        const U128 lo = mul64(a.w[i], C_LO) + r.w[i];
        r.w[i] = lo.lo;
        const U128 hi = mul64(a.w[i], C_HI) + r.w[i + 1] + lo.hi;
        r.w[i + 1] = hi.lo;
        if (i + 2 < 9) r.w[i + 2] += hi.hi;
    }
    return r;
}

Wide add(const Wide& a, const Wide& b) {
    Wide r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 9; ++i) {
        const U128 t = U128{a.w[i], 0} + b.w[i] + carry;
        r.w[i] = t.lo;
        carry = t.hi;
    }
    return r;
}

// a - b for a >= b.
Wide sub(const Wide& a, const Wide& b) {
    Wide r;
    std::uint64_t borrow = 0;
    for (int i = 0; i < 9; ++i) {
        std::uint64_t t = a.w[i] - b.w[i] - borrow;
        borrow = (a.w[i] < b.w[i]) || (a.w[i] - b.w[i] < borrow) ? 1 : 0;
        r.w[i] = t;
    }
    return r;
}

bool less(const Wide& a, const Wide& b) {
    for (int i = 8; i >= 0; --i) {
        if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    }
    return false;
}

Wide order() {
    return from_bytes(constants().L.data(), 32);
}

}  // namespace

bool scalar_below_l(const std::uint8_t* s) {
    return less(from_bytes(s, 32), order());
}

// Two folds of 2^252 = -c bring x (< 2^512) to l - tl + ul - v with each of l, tl, ul below
// 2^252 and v = uh * c below 2^131; adding 2L keeps the sum positive and below 4L, and at most
// three subtractions of L finish the reduction.
Bytes32 scalar_reduce(const std::array<std::uint8_t, 64>& bytes) {
    const Wide x = from_bytes(bytes.data(), 64);
    const Wide l = low252(x);
    const Wide t = times_c(high252(x));  // h < 2^260, t < 2^385
    const Wide tl = low252(t);
    const Wide u = times_c(high252(t));  // th < 2^133, u < 2^258
    const Wide ul = low252(u);
    const Wide v = times_c(high252(u));  // uh < 2^6
    const Wide L = order();

    Wide r = sub(add(add(l, ul), add(L, L)), add(tl, v));
    while (!less(r, L)) r = sub(r, L);

    Bytes32 out{};
    for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(r.w[i / 8] >> (8 * (i % 8)));
    return out;
}

}  // namespace ed25519_pur
