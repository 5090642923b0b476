// Prints the caseless key of every code point but the surrogates, one line each:
// the code point and the key's code points, in upper-case hex.
#include "update_verify/portable_names.h"

#include <cstdio>

int main() {
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::printf("%X", static_cast<unsigned>(cp));
        for (const char32_t k : update_verify::caseless_key(std::u32string(1, cp))) {
            std::printf(" %X", static_cast<unsigned>(k));
        }
        std::printf("\n");
    }
    return 0;
}
