// Hexadecimal text to bytes, as signatures and keys are written in manifests and settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace update_verify {

// Each byte is two digits (0-9, a-f, A-F), high nibble first. Runs of ASCII white space
// (space, \t, \n, \v, \f, \r) may stand before, between and after bytes but not inside one.
// Nothing for any other character, a digit left over, or a byte beyond ASCII. Empty text
// gives zero bytes.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace update_verify
