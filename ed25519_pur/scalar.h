// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493,
// as 32-byte little-endian integers.
#pragma once

#include "ed25519_pur/fe.h"

#include <array>
#include <cstdint>

namespace ed25519_pur {

// True when the 32-byte little-endian integer s is below L.
bool scalar_below_l(const std::uint8_t* s);

// The 64-byte little-endian integer x reduced modulo L: a canonical scalar below L.
Bytes32 scalar_reduce(const std::array<std::uint8_t, 64>& x);

}  // namespace ed25519_pur
