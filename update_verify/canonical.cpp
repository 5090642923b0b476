// The canonical bytes a manifest signature covers. nlohmann::json keeps object
// members in a std::map, whose order on UTF-8 strings is byte order and therefore
// code-point order, and its default dump() is the compact form: no white space,
// only the quotation mark, the backslash and characters below U+0020 escaped
// (\b \f \n \r \t, the rest as \u00xx in lower case), everything else as raw UTF-8.
// Its strict error handler throws for a string that is not valid UTF-8.
#include "update_verify/update_verify.h"

namespace update_verify {

std::string canonical_bytes(const nlohmann::ordered_json& files) {
    const nlohmann::json sorted(files);
    return sorted.dump();
}

}  // namespace update_verify
