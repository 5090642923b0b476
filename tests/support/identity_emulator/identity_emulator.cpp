/*
 * Gives tests access to a running identity emulator through its REST interface. The address is
 * read from a file on each use, and both the deployment values and the account calls are built on
 * it. Account calls go through one helper that posts JSON and turns a refusal into an exception,
 * so callers only see replies that are JSON objects.
 */
#include "identity_emulator.h"

#include "common/json_form.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <unistd.h>

namespace talvero::test {

namespace {

using nlohmann::ordered_json;

constexpr const char* PROJECT = "demo-talvero";
constexpr std::chrono::seconds TIMEOUT{10};

// Throws unless the status is below 400 and the body parses as a JSON object. The message carries
// the URL, status and body, so a failed test shows what the emulator said.
ordered_json call(const std::string& url, const ordered_json& body, const net::Headers& headers) {
    const net::Response reply = net::post_json(url, body.dump(), headers, TIMEOUT);
    std::optional<ordered_json> parsed = parse_json(reply.body);
    if (reply.status >= 400 || !parsed || !parsed->is_object()) {
        throw std::runtime_error("identity emulator refused " + url + " (" +
                                 std::to_string(reply.status) + "): " + reply.body);
    }
    return std::move(*parsed);
}

}  // namespace

std::string identity_emulator_url() {
    // A run from another build tree (the Windows one) names its emulator's file.
    const char* file = std::getenv("TALVERO_IDENTITY_EMULATOR_URL_FILE");
    // An unset or empty variable falls back to the path compiled in under the same name.
    if (!file || !*file) file = TALVERO_IDENTITY_EMULATOR_URL_FILE;
    std::ifstream in(file);
    std::string url;
    // Extraction stops at white space, so a trailing newline does not end up in the URL. A missing
    // file and an empty one both fail here.
    if (!(in >> url) || url.empty()) {
        throw std::runtime_error(std::string("no identity emulator: ") + file +
                                 " is missing (run the test through ctest, whose fixture "
                                 "identity_emulator starts it)");
    }
    return url;
}

Deployment identity_emulator_deployment() {
    Deployment d = Deployment::compiled();
    const std::string base = identity_emulator_url();
    d.identity_toolkit_url = base + "/identitytoolkit.googleapis.com";
    d.secure_token_url = base + "/securetoken.googleapis.com";
    return d;
}

std::string unique_email(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    // Process ids repeat between test programs under Wine, each of which has a
    // wineserver of its own; the random part keeps their addresses apart.
    static const unsigned nonce = std::random_device{}();
    // The counter is atomic and raised before use, so threads of one process get different
    // numbers, starting at 1.
    return std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(nonce) + "-" +
           std::to_string(++counter) + "@talvero.test";
}

EmulatorAccount create_account(std::string_view email, std::string_view password) {
    ordered_json body = ordered_json::object();
    body["email"] = std::string(email);
    body["password"] = std::string(password);
    body["returnSecureToken"] = true;
    const ordered_json reply =
        call(identity_emulator_url() + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=" +
                 Deployment::compiled().api_key,
             body, {});
    // A field absent from the reply becomes an empty string instead of an error.
    return EmulatorAccount{reply.value("localId", ""), reply.value("email", ""),
                           reply.value("idToken", ""), reply.value("refreshToken", "")};
}

void set_account_disabled(std::string_view uid, bool disabled) {
    ordered_json body = ordered_json::object();
    body["localId"] = std::string(uid);
    body["disableUser"] = disabled;
    // The reply is not needed, but a refusal still throws.
    call(identity_emulator_url() + "/identitytoolkit.googleapis.com/v1/projects/" + PROJECT +
             "/accounts:update",
         body, {{"Authorization", "Bearer owner"}});
}

}  // namespace talvero::test
