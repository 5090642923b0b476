// An unsigned 128-bit value as two 64-bit words, and the 64x64 -> 128-bit product
// behind one function, so the arithmetic compiles with GCC, Clang and MSVC alike.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace ed25519_pur {

struct U128 {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
};

// a * b in full.
inline U128 mul64(std::uint64_t a, std::uint64_t b) {
#if defined(_MSC_VER) && !defined(__clang__)
    return U128{a * b, __umulh(a, b)};
#else
    __extension__ const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return U128{static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64)};
#endif
}

inline U128 operator+(U128 a, U128 b) {
    const std::uint64_t lo = a.lo + b.lo;
    return U128{lo, a.hi + b.hi + (lo < a.lo ? 1u : 0u)};
}

inline U128 operator+(U128 a, std::uint64_t b) {
    return a + U128{b, 0};
}

inline U128& operator+=(U128& a, U128 b) {
    return a = a + b;
}
inline U128& operator+=(U128& a, std::uint64_t b) {
    return a = a + b;
}

// a >> n for 0 < n < 64, truncated to 64 bits: callers shift out all but 64 bits.
inline std::uint64_t shr64(U128 a, unsigned n) {
    return (a.lo >> n) | (a.hi << (64 - n));
}

}  // namespace ed25519_pur
