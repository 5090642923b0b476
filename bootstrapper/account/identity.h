// The identity service client (Firebase Authentication) and the process-wide
// token state from which every storage request takes its Authorization header.
#pragma once

#include "net/http_client.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvero::account {

// The result of a sign-in.
struct SessionRecord {
    std::string uid;
    std::string email;
    std::string id_token;
    std::string refresh_token;
};

// A sign-in or renewal failure; what() is fit to show the user.
class AuthError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Both requests wait at most this long for the connection and for each piece of
// the reply. Tests pass a shorter one; the launcher always uses the default.
inline constexpr std::chrono::milliseconds IDENTITY_TIMEOUT{15000};

// Password sign-in. Throws AuthError with the user-facing message: "The server is
// not responding. Please try again." only for a time-out, "No internet connection.
// Please check your network and try again." for any other transport failure, else
// the message for the service's error code (the code itself when unknown).
SessionRecord sign_in(std::string_view email, std::string_view password,
                      std::chrono::milliseconds timeout = IDENTITY_TIMEOUT);

// Token renewal; the new ID token (the refresh token is never replaced). Throws
// AuthError: "Session expired." for a refusal, the no-internet text for any
// transport failure.
std::string refresh_id_token(std::string_view refresh_token,
                             std::chrono::milliseconds timeout = IDENTITY_TIMEOUT);

// An ID token older than this is renewed before use.
inline constexpr double TOKEN_TTL = 2700.0;

// The process-wide token state (one instance, TOKEN). One lock guards the three
// fields and is held through a renewal.
class TokenState {
public:
    using Clock = std::function<double()>;                           // seconds on the system clock
    using Renewer = std::function<std::string(const std::string&)>;  // refresh token -> ID token

    TokenState();

    void set(std::string id_token, std::string refresh_token);
    std::string current(std::string_view fallback);

    // For tests: replace the clock and the renewal call; an empty function puts
    // back the system clock or refresh_id_token.
    void set_clock(Clock clock);
    void set_renewer(Renewer renewer);
    void reset();  // back to the empty state; clock and renewer stay as set

private:
    std::mutex mutex_;
    std::string id_;
    std::string refresh_;
    double issued_ = 0;
    Clock clock_;
    Renewer renewer_;
};

extern TokenState TOKEN;

void set_token_state(std::string_view id_token, std::string_view refresh_token);
std::string current_token(std::string_view fallback = {});

// Exactly one header: Authorization: Bearer <current_token(id_token)>. Never fails.
net::Headers _auth_headers(std::string_view id_token);

// The uid in the ID token's payload (user_id, else sub), or empty text. Never fails.
std::string _uid_din_token(std::string_view id_token) noexcept;

}  // namespace talvero::account
