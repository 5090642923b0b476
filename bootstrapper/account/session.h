// The session handed to the application: session.json in DATA_DIR and the
// environment variables TALVERO_DATA_DIR and TALVERO_SESSION.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace talvero::account {

// session.json holds the refresh token in clear (the application reads it so); it
// is written readable and writable by the user only, an existing file narrowed.

// Form written after every successful sign-in: uid, email, refresh_token, photo_url.
// Creates DATA_DIR; replaces the file. Best effort: never throws.
void write_signin_session(const std::filesystem::path& data_dir, std::string_view uid,
                          std::string_view email, std::string_view refresh_token) noexcept;

// Form written by the launch step when no session.json exists and the refresh
// token is not empty: email, refresh_token, photo_url. Creates DATA_DIR either way.
// Best effort: never throws.
void write_launch_session(const std::filesystem::path& data_dir, std::string_view email,
                          std::string_view refresh_token) noexcept;

// The value of TALVERO_SESSION: {"uid": …, "email": …, "refresh_token": …}.
std::string session_variable(std::string_view uid, std::string_view email,
                             std::string_view refresh_token);

// The application's environment: `base` with TALVERO_DATA_DIR always set and
// TALVERO_SESSION set when refresh_token is not empty (uid as given, else read
// from the ID token).
std::vector<std::string> application_environment(std::vector<std::string> base,
                                                 const std::filesystem::path& data_dir,
                                                 std::string_view id_token,
                                                 std::string_view refresh_token,
                                                 std::string_view email, std::string_view uid);

}  // namespace talvero::account
