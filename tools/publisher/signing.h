// Ed25519 keys and signatures at the publisher, through OpenSSL. The private key
// lives in a PEM file readable only by its owner and is never printed.
#pragma once

#include "update_verify/openssl_handles.h"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace publisher {

using update_verify::Pkey;

Pkey generate_key();

// Writes the private key as PEM into a new file created with mode 0600; an
// existing file is never overwritten. Throws std::runtime_error.
void write_private_key(const EVP_PKEY* key, const std::filesystem::path& file);
Pkey read_private_key(const std::filesystem::path& file);

// The raw 32-byte public key as 64 lower-case hex digits.
std::string public_key_hex(const EVP_PKEY* key);

// Pure Ed25519 signature of the bytes, 128 lower-case hex digits.
std::string sign_hex(const EVP_PKEY* key, std::string_view message);

std::string sha256_hex(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& file);

// The time now as a manifest's signed_at: YYYY-MM-DDTHH:MM:SSZ, in UTC.
std::string utc_now();

}  // namespace publisher
