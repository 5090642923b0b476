// Acceptance of identity-service ID tokens. The local identity service issues
// unsigned JWTs (alg "none"), so a token is accepted on its form and claims alone:
// three dot-separated parts, a base64url JSON header and payload, an `exp` in the
// future, `iss` = https://securetoken.google.com/<project id> and `aud` = project id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace storage_service {

struct TokenClaims {
    std::string uid;       // sub
    std::int64_t iat = 0;  // issue time, seconds since the epoch (0 when absent)
};

// The claims of an acceptable token; std::nullopt for anything else.
std::optional<TokenClaims> check_id_token(std::string_view token, std::string_view project_id,
                                          std::int64_t now_seconds);

// The token of an `Authorization: Bearer <token>` value; empty when the value has
// another form.
std::string_view bearer_token(std::string_view authorization);

}  // namespace storage_service
