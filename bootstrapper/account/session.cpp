// The session hand-off. session.json carries the refresh token in clear, the form
// the application reads, so it is kept readable by the user only; neither the file
// nor the variable is ever logged.
#include "account/session.h"

#include "account/identity.h"
#include "common/json_form.h"
#include "platform/path_text.h"
#include "platform/private_file.h"
#include "platform/system.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace talvero::account {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* SESSION_FILE = "session.json";

// Creates DATA_DIR with its parents; an existing one is left alone. Throws.
void create_data_dir(const fs::path& data_dir) {
    fs::create_directories(data_dir);
}

}  // namespace

void write_signin_session(const fs::path& data_dir, std::string_view uid, std::string_view email,
                          std::string_view refresh_token) noexcept {
    try {
        create_data_dir(data_dir);
        ordered_json form;
        form["uid"] = std::string(uid);
        form["email"] = std::string(email);
        form["refresh_token"] = std::string(refresh_token);
        form["photo_url"] = "";
        platform::write_private_file(data_dir / SESSION_FILE, to_launcher_json(form));
    } catch (...) {
        // Best effort: the application still gets TALVERO_SESSION.
    }
}

void write_launch_session(const fs::path& data_dir, std::string_view email,
                          std::string_view refresh_token) noexcept {
    try {
        create_data_dir(data_dir);
        if (refresh_token.empty()) return;
        ordered_json form;
        form["email"] = std::string(email);
        form["refresh_token"] = std::string(refresh_token);
        form["photo_url"] = "";
        // Exclusive creation: a file that is there (normally the sign-in's) wins,
        // even one that appears between a check and the write.
        platform::write_private_file(data_dir / SESSION_FILE, to_launcher_json(form),
                                     platform::Existing::keep);
    } catch (...) {
        // Best effort, as at sign-in.
    }
}

std::string session_variable(std::string_view uid, std::string_view email,
                             std::string_view refresh_token) {
    ordered_json value;
    value["uid"] = std::string(uid);
    value["email"] = std::string(email);
    value["refresh_token"] = std::string(refresh_token);
    return to_launcher_json(value);
}

std::vector<std::string> application_environment(std::vector<std::string> base,
                                                 const fs::path& data_dir,
                                                 std::string_view id_token,
                                                 std::string_view refresh_token,
                                                 std::string_view email, std::string_view uid) {
    auto env =
        platform::with_variable(std::move(base), "TALVERO_DATA_DIR", platform::path_text(data_dir));
    if (refresh_token.empty()) return env;  // an inherited TALVERO_SESSION passes unchanged
    const std::string session_uid = uid.empty() ? _uid_din_token(id_token) : std::string(uid);
    return platform::with_variable(std::move(env), "TALVERO_SESSION",
                                   session_variable(session_uid, email, refresh_token));
}

}  // namespace talvero::account
