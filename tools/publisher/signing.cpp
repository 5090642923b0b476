/*
 * Wraps OpenSSL for the publisher's commands: making, storing and loading Ed25519 keys, signing
 * bytes, and hashing strings or files with SHA-256. A key goes from generate_key through
 * write_private_key to disk and comes back through read_private_key for sign_hex. Keys and
 * contexts travel in owning handles, so an exception frees them. Failed OpenSSL calls go through
 * fail, which adds the library's own reason when there is one.
 */
#include "signing.h"

#include "update_verify/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace publisher {

namespace {

// ERR_get_error takes the oldest entry off the thread's error queue and gives 0 when it is empty,
// for example when a call succeeded but returned an unexpected length; the message then stays as
// passed.
[[noreturn]] void fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    std::string text = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    throw std::runtime_error(text);
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using update_verify::MdCtx;

// High half of the byte first and two digits per byte, so leading zeros survive: 0x0A becomes
// "0a".
std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

Pkey generate_key() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) fail("cannot generate an Ed25519 key");
    return key;
}

void write_private_key(const EVP_PKEY* key, const std::filesystem::path& file) {
    // Created with its final mode, so the key is never readable by others, not even
    // for a moment; O_EXCL refuses to replace (or follow a link to) an existing file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string() + " (does it exist?)");
    // From here the FILE owns the descriptor; when fdopen fails, nothing owns it and fd has to be
    // closed by hand.
    std::unique_ptr<std::FILE, FileClose> out(::fdopen(fd, "w"));
    if (!out) {
        ::close(fd);
        throw std::runtime_error("cannot open " + file.string());
    }
    if (PEM_write_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("cannot write " + file.string());
    }
    // Buffered bytes may leave the process only in fclose, so its result counts as part of the
    // write. release keeps the deleter from closing the file a second time.
    if (std::fclose(out.release()) != 0) throw std::runtime_error("cannot write " + file.string());
}

Pkey read_private_key(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, FileClose> in(std::fopen(file.c_str(), "r"));
    if (!in) throw std::runtime_error("cannot open " + file.string());
    Pkey key(PEM_read_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!key) fail("cannot read a private key from " + file.string());
    // A PEM file can hold other key types, such as RSA, and reading it accepts them.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        throw std::runtime_error(file.string() + " does not hold an Ed25519 key");
    }
    return key;
}

std::string public_key_hex(const EVP_PKEY* key) {
    std::array<unsigned char, 32> raw{};
    std::size_t n = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &n) != 1 || n != raw.size()) {
        fail("cannot read the public key");
    }
    return to_hex(raw.data(), n);
}

std::string sign_hex(const EVP_PKEY* key, std::string_view message) {
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) fail("out of memory");
    // Pure Ed25519: no digest, no context string.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, const_cast<EVP_PKEY*>(key)) != 1) {
        fail("cannot start signing");
    }
    std::array<unsigned char, 64> sig{};
    std::size_t n = sig.size();
    // Ed25519 signs in one call, without update steps. n goes in as the buffer's capacity and
    // comes out as the signature's length.
    if (EVP_DigestSign(ctx.get(), sig.data(), &n,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        n != sig.size()) {
        fail("cannot sign");
    }
    return to_hex(sig.data(), n);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, 32> md{};
    unsigned int n = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr) != 1) {
        fail("cannot hash");
    }
    return to_hex(md.data(), n);
}

std::string sha256_file_hex(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) fail("cannot hash");
    std::vector<char> block(1 << 20);
    // The last read usually comes up short and sets the fail state, yet its bytes still count: a
    // file of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB. A file of exactly 1 MiB ends with an empty
    // read, which the test of got skips.
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = in.gcount();
        if (got > 0 &&
            EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
            fail("cannot hash");
        }
    }
    // The loop also ends on a read error; without this check the digest of just a part of the file
    // would be returned.
    if (in.bad()) throw std::runtime_error("cannot read " + file.string());
    std::array<unsigned char, 32> md{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md.data(), &n) != 1) fail("cannot hash");
    return to_hex(md.data(), n);
}

std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

}  // namespace publisher
