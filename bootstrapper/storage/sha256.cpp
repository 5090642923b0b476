/*
 * Wraps one OpenSSL digest context: the constructor prepares it, bytes go in through update,
 * either directly or block by block from a stream, and hex closes it and gives the text. An
 * OpenSSL call that does not succeed throws.
 */
#include "storage/sha256.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace talvero::storage {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

void Sha256::update(const char* data, std::size_t size) {
    if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) {
        throw std::runtime_error("SHA-256 computation failed");
    }
}

std::uint64_t Sha256::update_from(std::istream& in, std::uint64_t limit,
                                  std::vector<char>& buffer) {
    constexpr std::size_t BLOCK = std::size_t{1} << 20;
    if (buffer.size() < BLOCK) buffer.resize(BLOCK);
    std::uint64_t total = 0;
    while (total < limit && in) {
        // With a limit of 1.5 MiB the first pass asks for 1048576 bytes and the second for 524288,
        // so nothing past the limit leaves the stream.
        const auto want =
            static_cast<std::streamsize>(std::min<std::uint64_t>(limit - total, BLOCK));
        in.read(buffer.data(), want);
        // A read cut short by the stream's end marks it failed yet delivers bytes, which must
        // still be hashed.
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        update(buffer.data(), static_cast<std::size_t>(got));
        total += static_cast<std::uint64_t>(got);
    }
    return total;
}

std::string Sha256::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md.data(), &size) != 1) {
        throw std::runtime_error("SHA-256 computation failed");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 0x0f];
    }
    return out;
}

}  // namespace talvero::storage
