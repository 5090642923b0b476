// What the window and its dialogs show, in English, word for word. Every ellipsis is
// the one character U+2026. The security log's lines are Romanian (texts_ro.h).
#pragma once

namespace talvero::texts {

// The window's title and the header of both screens; taglines are shown letter-spaced.
inline constexpr const char* APP_TITLE = "Talvero";
inline constexpr const char* TAGLINE_SIGN_IN = "SIGN IN TO CONTINUE";
inline constexpr const char* TAGLINE_PROGRESS = "GETTING THINGS READY";

// The sign-in screen.
inline constexpr const char* CAPTION_EMAIL = "EMAIL";
inline constexpr const char* CAPTION_PASSWORD = "PASSWORD";
inline constexpr const char* REMEMBER_ME = "Remember me";
inline constexpr const char* SIGN_IN = "Sign In";
inline constexpr const char* SIGNING_IN = "Signing in…";
inline constexpr const char* FORGOT_PASSWORD = "Forgot your password?";
inline constexpr const char* ENTER_EMAIL_AND_PASSWORD = "Enter email and password.";
inline constexpr const char* RESET_PAGE_OPENED =
    "We opened the website — reset your password there, then come back and sign in with "
    "the new one.";

// Sign-in and renewal failures, shown on the sign-in screen.
inline constexpr const char* MSG_NOT_RESPONDING = "The server is not responding. Please try again.";
inline constexpr const char* MSG_NO_INTERNET =
    "No internet connection. Please check your network and try again.";
inline constexpr const char* MSG_SESSION_EXPIRED = "Session expired.";
inline constexpr const char* MSG_INVALID_LOGIN_CREDENTIALS = "Incorrect email or password.";
inline constexpr const char* MSG_EMAIL_NOT_FOUND = "Email not found.";
inline constexpr const char* MSG_INVALID_PASSWORD = "Wrong password.";
inline constexpr const char* MSG_USER_DISABLED =
    "This account has been disabled. Contact the person who set it up for you.";
inline constexpr const char* MSG_TOO_MANY_ATTEMPTS = "Too many attempts. Try later.";
inline constexpr const char* MSG_SIGN_IN_REPLY_INCOMPLETE =
    "The sign-in service sent an incomplete reply. Please try again.";
inline constexpr const char* MSG_TOKEN_REPLY_INCOMPLETE =
    "The token service sent an incomplete reply.";

// The progress screen. The ellipsis of STATUS_OPTIMIZING is written as its UTF-8
// bytes, which no execution character set of a compiler can change.
inline constexpr const char* STATUS_CHECKING = "Checking for updates…";
inline constexpr const char* STATUS_OPTIMIZING =
    "Optimizing for faster startup\xE2\x80\xA6 (only after updates)";
inline constexpr const char* STATUS_STARTING = "Starting Talvero…";
inline constexpr const char* STATUS_ALMOST_DONE = "Almost done…";
inline constexpr const char* STATUS_SKIPPED = "Update skipped — starting your current version…";
inline constexpr const char* STATUS_STILL_RUNNING =
    "Talvero is still running — close it to finish the update…";
inline constexpr const char* STATUS_ALREADY_RUNNING = "Talvero is already running.";
inline constexpr const char* STATUS_UPDATING_LAUNCHER = "Updating Talvero…";
inline constexpr const char* STATUS_GETTING_IMPROVEMENTS = "Getting the latest improvements…";
inline constexpr const char* STATUS_DOWNLOADING = "Downloading the new version…";
inline constexpr const char* STATUS_INSTALLING = "Installing the new version…";

// The error dialog: its title, and the text before the failure's details when the
// application cannot be started.
inline constexpr const char* ERROR_DIALOG_TITLE = "Something went wrong";
inline constexpr const char* COULD_NOT_START_BEFORE_DETAILS =
    "Talvero could not start.\nPlease try again — if it keeps happening, contact support."
    "\n\nDetails: ";
// ...and when an update cannot be finished.
inline constexpr const char* UPDATE_FAILED_BEFORE_DETAILS =
    "We couldn't finish updating Talvero.\nPlease check your internet connection and try "
    "again.\n\nDetails: ";

// An update's failure details of its own. A channel record that parses but is not an
// object cannot be compared with anything; the last is for a failure that carries no
// message.
inline constexpr const char* ERR_VERSION_NOT_OBJECT =
    "The server's version.json is not a JSON object.";
inline constexpr const char* ERR_UNKNOWN = "Unknown error.";

// What a screen reader names the window's parts by.
inline constexpr const char* ACCESSIBLE_EMAIL = "Email";
inline constexpr const char* ACCESSIBLE_PASSWORD = "Password";
inline constexpr const char* ACCESSIBLE_MESSAGE = "Message";
inline constexpr const char* ACCESSIBLE_STATUS = "Status";
inline constexpr const char* ACCESSIBLE_PROGRESS = "Progress";

}  // namespace talvero::texts
