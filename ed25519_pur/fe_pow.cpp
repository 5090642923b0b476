#include "ed25519_pur/fe.h"

namespace ed25519_pur {

// Left-to-right exponentiation four bits at a time: a^0 .. a^15 first, then per nibble four
// squarings and at most one product. The running time depends on the exponent, which here is
// always a public constant.
Fe fe_pow(const Fe& a, const Bytes32& e) {
    Fe table[16];
    table[0] = fe_one();
    for (int i = 1; i < 16; ++i) table[i] = fe_mul(table[i - 1], a);

    auto nibble = [&](int i) { return (e[i / 2] >> (4 * (i % 2))) & 15; };
    int top = 63;
    while (top >= 0 && nibble(top) == 0) --top;
    if (top < 0) return fe_one();

    Fe r = table[nibble(top)];
    for (int i = top - 1; i >= 0; --i) {
        for (int k = 0; k < 4; ++k) r = fe_sq(r);
        if (const int n = nibble(i)) r = fe_mul(r, table[n]);
    }
    return r;
}

}  // namespace ed25519_pur
