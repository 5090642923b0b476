/*
 * Turns an Authorization value into claims or a refusal: bearer_token() cuts out the token, and
 * check_id_token() splits it, decodes header and payload and compares the claims. A refusal is a
 * plain std::nullopt that carries no reason. The current time is passed in, so the result depends
 * on the arguments alone.
 */
#include "id_token.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace storage_service {

namespace {

// base64url without padding (padding tolerated); std::nullopt on any other byte.
std::optional<std::string> base64url_decode(std::string_view in) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // Four characters hold three bytes; a single one left over has only 6 bits, too few for a
    // byte.
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-')
            v = 62;
        else if (c == '_')
            v = 63;
        else
            return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // "YQ" gives 24 and 16, so acc is 1552; shifted right by 4 that is 97, "a", and the 4
        // spare bits are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::optional<nlohmann::json> json_object_part(std::string_view part) {
    const auto text = base64url_decode(part);
    if (!text) return std::nullopt;
    // With exceptions turned off, a parse error comes back as a discarded value.
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<TokenClaims> check_id_token(std::string_view token, std::string_view project_id,
                                          std::int64_t now_seconds) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
        const auto dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The third part may be empty: an unsigned token ends in a dot, as in "h.p.", and still splits
    // into three.
    if (parts.size() != 3 || parts[0].empty() || parts[1].empty()) return std::nullopt;
    const auto header = json_object_part(parts[0]);
    const auto payload = json_object_part(parts[1]);
    if (!header || !payload) return std::nullopt;

    const auto& p = *payload;
    // contains() must come first, as operator[] on a const object needs an existing key.
    if (!p.contains("exp") || !p["exp"].is_number()) return std::nullopt;
    // With exp = 1000 a token passes at 999 and is refused at 1000.
    if (p["exp"].get<double>() <= static_cast<double>(now_seconds)) return std::nullopt;
    const std::string issuer = "https://securetoken.google.com/" + std::string(project_id);
    if (!p.contains("iss") || !p["iss"].is_string() || p["iss"].get<std::string>() != issuer) {
        return std::nullopt;
    }
    if (!p.contains("aud") || !p["aud"].is_string() || p["aud"].get<std::string>() != project_id) {
        return std::nullopt;
    }
    TokenClaims claims;
    // These claims are optional: a missing one, or one of another type, leaves uid empty or iat 0.
    if (p.contains("sub") && p["sub"].is_string()) claims.uid = p["sub"].get<std::string>();
    if (p.contains("iat") && p["iat"].is_number()) claims.iat = p["iat"].get<std::int64_t>();
    return claims;
}

// The scheme is matched in exact case with one space. The result is a view into the argument, so
// it must not outlive that text.
std::string_view bearer_token(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization.starts_with(scheme)) return {};
    return authorization.substr(scheme.size());
}

}  // namespace storage_service
