/*
 * Lists and resolves objects straight from the file system and keeps no index between calls, so
 * files added or removed show up at the next request. A page token carries the last name already
 * sent rather than a position: list() encodes it at the end of a page and decodes it to find where
 * the next page starts. object_file() checks the name as text before it touches the disk.
 */
#include "bucket.h"

#include <algorithm>
#include <system_error>

namespace storage_service {

namespace {

constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte adds 8 bits and each output character takes 6; leftover bits are filled up with zeros
// on the right, without "=". For "a" (0x61), 011000 gives Y and the remaining 01 becomes 010000,
// Q, so the token is "YQ".
std::string encode_token(std::string_view text) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += B64URL[(acc >> bits) & 0x3F];
        }
    }
    if (bits > 0) out += B64URL[(acc << (6 - bits)) & 0x3F];
    return out;
}

std::optional<std::string> decode_token(std::string_view token) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : token) {
        // The search stops before the array's closing NUL, so a NUL in a token counts as
        // unreadable too.
        const char* at = std::find(B64URL, B64URL + 64, c);
        if (at == B64URL + 64) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(at - B64URL);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

bool plain_relative(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    for (size_t start = 0;;) {
        const auto slash = name.find('/', start);
        const auto part =
            name.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // Doubled and trailing slashes give an empty part and are refused, as in "a//b" or "a/".
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace

Bucket::Bucket(std::string name, std::filesystem::path root)
    : name_(std::move(name)), root_(std::move(root)) {}

std::optional<std::filesystem::path> Bucket::object_file(std::string_view object_name) const {
    if (!plain_relative(object_name)) return std::nullopt;
    auto file = root_ / std::filesystem::path(std::string(object_name));
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

Bucket::Page Bucket::list(std::string_view prefix, std::string_view page_token,
                          std::size_t page_size) const {
    std::vector<std::string> all;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root_, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code fec;
        if (!it->is_regular_file(fec)) continue;
        std::string name = it->path().lexically_relative(root_).generic_string();
        if (name.starts_with(prefix)) all.push_back(std::move(name));
    }
    std::sort(all.begin(), all.end());

    auto from = all.begin();
    if (!page_token.empty()) {
        // Starts at the first name greater than the last one sent, so paging goes on at the right
        // place even if that file has been deleted meanwhile.
        if (const auto last = decode_token(page_token))
            from = std::upper_bound(all.begin(), all.end(), *last);
    }
    Page page;
    const auto count = std::min<std::size_t>(page_size, static_cast<std::size_t>(all.end() - from));
    page.names.assign(from, from + static_cast<std::ptrdiff_t>(count));
    if (from + static_cast<std::ptrdiff_t>(count) != all.end() && !page.names.empty()) {
        page.next_token = encode_token(page.names.back());
    }
    return page;
}

}  // namespace storage_service
