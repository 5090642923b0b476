// Streaming SHA-256, for a body hashed as it is written and for files read back.
#pragma once

#include "update_verify/openssl_handles.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace talvero::storage {

class Sha256 {
public:
    Sha256();
    void update(const char* data, std::size_t size);
    // Feeds up to `limit` bytes of `in` through `buffer` (grown to 1 MiB when smaller,
    // never shrunk); returns how many it read.
    std::uint64_t update_from(std::istream& in, std::uint64_t limit, std::vector<char>& buffer);
    // Lower-case hex; the hash is finished by it.
    std::string hex();

private:
    update_verify::MdCtx ctx_;
};

}  // namespace talvero::storage
