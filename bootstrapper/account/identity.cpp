/*
 * Trades a password or a refresh token for an ID token by JSON POST, turns transport failures and
 * refusals into AuthError texts, and keeps the current token pair behind one mutex. Signing in
 * stores nothing here: the caller passes both tokens to set_token_state, and later requests take
 * their header from _auth_headers, which goes through TokenState::current. That call renews an
 * aged token on the way out, so building a header can block for a network exchange. Reading the
 * uid works on the token text alone and touches no shared state.
 */
#include "account/identity.h"

#include "common/deployment.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "common/texts_en.h"
#include "log_text/redact.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <utility>

namespace talvero::account {

namespace {

using nlohmann::ordered_json;

// Codes are matched whole and letter for letter; any other code is its own message,
// with what looks like a token or an e-mail address redacted, since the sign-in
// screen shows it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> SIGN_IN_MESSAGES{{
    {"INVALID_LOGIN_CREDENTIALS", texts::MSG_INVALID_LOGIN_CREDENTIALS},
    {"EMAIL_NOT_FOUND", texts::MSG_EMAIL_NOT_FOUND},
    {"INVALID_PASSWORD", texts::MSG_INVALID_PASSWORD},
    {"USER_DISABLED", texts::MSG_USER_DISABLED},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", texts::MSG_TOO_MANY_ATTEMPTS},
}};

std::string sign_in_message(const std::string& code) {
    for (const auto& [known, message] : SIGN_IN_MESSAGES) {
        if (code == known) return std::string(message);
    }
    return log_text::redacted(code);
}

// A body that is empty, not JSON or not an object counts as an empty object.
ordered_json body_object(const std::string& body) {
    std::optional<ordered_json> parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return ordered_json::object();
    // The move is needed: *parsed is part of a local rather than a local itself, so a plain return
    // would copy the whole tree.
    return std::move(*parsed);
}

double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// base64url (RFC 4648 section 5) with "=" padding to a multiple of 4; nullopt for
// any character outside the alphabet, misplaced padding or a length that cannot decode.
std::optional<std::string> decode_base64url(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value_of = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    std::size_t padding = 0;
    while (padding < text.size() && padding < 3 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int v = 0;
            if (c == '=') {
                // Padding may fill only the end of the last group: "A=B=" has padding 1, so its
                // "=" at j = 1 is below 3 and is refused.
                if (!last || j < 4 - padding) return std::nullopt;
            } else {
                v = value_of(c);
                if (v < 0) return std::nullopt;
            }
            // A "=" adds six zero bits, so each group ends up 24 bits wide. "TWE=" gives 19, 22,
            // 4, 0, which is 0x4d6100: the bytes 0x4d and 0x61 go out and the third is dropped for
            // the padding.
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out += static_cast<char>((group >> 16) & 0xff);
        if (!last || padding < 2) out += static_cast<char>((group >> 8) & 0xff);
        if (!last || padding < 1) out += static_cast<char>(group & 0xff);
    }
    return out;
}

// The claim as text: a string as it is, any other present and non-empty value as JSON text.
std::string claim_text(const ordered_json& payload, const char* name) {
    // A missing claim, null, an empty string and an empty container all come out as empty text,
    // which lets the caller try another claim; the number 42 becomes "42".
    auto it = payload.find(name);
    if (it == payload.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if ((it->is_object() || it->is_array()) && it->empty()) return {};
    return it->dump();
}

SessionRecord sign_in_once(std::string_view email, std::string_view password,
                           std::chrono::milliseconds timeout) {
    ordered_json request = ordered_json::object();
    request["email"] = std::string(email);
    request["password"] = std::string(password);
    request["returnSecureToken"] = true;

    net::Response reply;
    try {
        reply = net::post_json(deployment().sign_in_url(), request.dump(), {}, timeout);
    } catch (const net::TransportError& e) {
        throw AuthError(e.timed_out() ? texts::MSG_NOT_RESPONDING : texts::MSG_NO_INTERNET);
    } catch (const net::BodyTooLarge& e) {
        throw AuthError("The sign-in service sent a reply larger than " + e.limit_text() + ".");
    }

    // Parsed before the status is looked at, because a refusal carries its code in the body; one
    // with no readable message is reported as LOGIN_FAILED, which has no entry in the message
    // table.
    const ordered_json body = body_object(reply.body);
    if (reply.status >= 400) {
        std::string code = "LOGIN_FAILED";
        auto error = body.find("error");
        if (error != body.end()) {
            if (std::string message = text_member(*error, "message"); !message.empty()) {
                code = std::move(message);
            }
        }
        throw AuthError(sign_in_message(code));
    }

    std::string uid = text_member(body, "localId");
    std::string reply_email = text_member(body, "email");
    std::string id_token = text_member(body, "idToken");
    std::string refresh_token = text_member(body, "refreshToken");
    // All four are required, so a SessionRecord from here has no empty field.
    if (uid.empty() || reply_email.empty() || id_token.empty() || refresh_token.empty()) {
        throw AuthError(texts::MSG_SIGN_IN_REPLY_INCOMPLETE);
    }
    return SessionRecord{std::move(uid), std::move(reply_email), std::move(id_token),
                         std::move(refresh_token)};
}

std::string refresh_once(std::string_view refresh_token, std::chrono::milliseconds timeout) {
    ordered_json request = ordered_json::object();
    request["grant_type"] = "refresh_token";
    request["refresh_token"] = std::string(refresh_token);

    net::Response reply;
    try {
        reply = net::post_json(deployment().refresh_url(), request.dump(), {}, timeout);
    } catch (const net::TransportError&) {
        throw AuthError(texts::MSG_NO_INTERNET);
    } catch (const net::BodyTooLarge& e) {
        throw AuthError("The token service sent a reply larger than " + e.limit_text() + ".");
    }
    if (reply.status >= 400) throw AuthError(texts::MSG_SESSION_EXPIRED);

    std::optional<ordered_json> body = parse_json(reply.body);
    std::string id_token = body ? text_member(*body, "id_token") : std::string();
    if (id_token.empty()) throw AuthError(texts::MSG_TOKEN_REPLY_INCOMPLETE);
    return id_token;
}

}  // namespace

// The outcome reaches the launcher log: the address only as its domain and hash.
SessionRecord sign_in(std::string_view email, std::string_view password,
                      std::chrono::milliseconds timeout) {
    try {
        SessionRecord session = sign_in_once(email, password, timeout);
        launcher_log::event("sign-in: ok, " + launcher_log::email_for_log(email));
        return session;
    } catch (const std::exception& e) {
        launcher_log::event("sign-in: failed, " + launcher_log::email_for_log(email) + ": " +
                            e.what());
        // Rethrows the same object, so the caller still catches an AuthError although the handler
        // names its base class.
        throw;
    }
}

std::string refresh_id_token(std::string_view refresh_token, std::chrono::milliseconds timeout) {
    try {
        std::string id_token = refresh_once(refresh_token, timeout);
        launcher_log::event("token renewal: ok");
        return id_token;
    } catch (const std::exception& e) {
        launcher_log::event(std::string("token renewal: failed: ") + e.what());
        throw;
    }
}

// Built during static initialisation, so no other file's static initialiser may rely on it being
// ready.
TokenState TOKEN;

// The lambda supplies the default time-out; a plain pointer to refresh_id_token would need both
// arguments.
TokenState::TokenState()
    : clock_(system_seconds),
      renewer_([](const std::string& refresh) { return refresh_id_token(refresh); }) {}

// Age counts from this call and not from any time inside the token, so a token should be stored as
// soon as it is received.
void TokenState::set(std::string id_token, std::string refresh_token) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id_token);
    refresh_ = std::move(refresh_token);
    issued_ = clock_();
}

std::string TokenState::current(std::string_view fallback) {
    // Held through the renewal: concurrent callers wait and then find the token
    // fresh, so one old token costs one renewal request.
    std::lock_guard lock(mutex_);
    if (id_.empty()) return std::string(fallback);
    try {
        // Strictly older: a token stored at 1000 s is kept at 3700 s and renewed at 3701 s.
        // Without a refresh token the stored one goes out at any age.
        if (!refresh_.empty() && clock_() - issued_ > TOKEN_TTL) {
            // The mutex is not recursive, so a renewer must not call back into this object. The
            // result and the time are both in hand before any member changes, so a throw leaves
            // id_ and issued_ as a matching pair.
            std::string renewed = renewer_(refresh_);
            const double now = clock_();
            id_ = std::move(renewed);
            issued_ = now;
        }
    } catch (const std::exception&) {
        // The old token goes out; issued_ is unchanged, so the next call retries.
    }
    return id_;
}

// issued_ is not converted, so a replacement clock belongs before set(); otherwise the age mixes
// two clocks.
void TokenState::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(system_seconds);
}

void TokenState::set_renewer(Renewer renewer) {
    std::lock_guard lock(mutex_);
    if (renewer) {
        renewer_ = std::move(renewer);
    } else {
        renewer_ = [](const std::string& refresh) { return refresh_id_token(refresh); };
    }
}

void TokenState::reset() {
    std::lock_guard lock(mutex_);
    id_.clear();
    refresh_.clear();
    issued_ = 0;
}

void set_token_state(std::string_view id_token, std::string_view refresh_token) {
    TOKEN.set(std::string(id_token), std::string(refresh_token));
}

std::string current_token(std::string_view fallback) {
    return TOKEN.current(fallback);
}

net::Headers _auth_headers(std::string_view id_token) {
    // id_token is only the fallback; a stored token goes out in its place.
    return {{"Authorization", "Bearer " + current_token(id_token)}};
}

std::string _uid_din_token(std::string_view id_token) noexcept {
    try {
        const std::size_t dot = id_token.find('.');
        if (dot == std::string_view::npos) return {};
        std::string_view rest = id_token.substr(dot + 1);
        // In "h.p.s" this takes "p"; with no second dot, find gives npos and the rest is taken
        // whole. Tokens leave the "=" off, so it is put back for the decoder; a 5-character piece
        // would get three and be refused.
        std::string piece(rest.substr(0, rest.find('.')));
        while (piece.size() % 4 != 0) piece += '=';
        std::optional<std::string> bytes = decode_base64url(piece);
        if (!bytes) return {};
        std::optional<ordered_json> payload = parse_json(*bytes);
        if (!payload || !payload->is_object()) return {};
        std::string uid = claim_text(*payload, "user_id");
        if (uid.empty()) uid = claim_text(*payload, "sub");
        return uid;
    } catch (const std::exception&) {
        // An exception leaving a noexcept function would end the process, so a failed allocation
        // also comes out as no uid.
        return {};
    }
}

}  // namespace talvero::account
