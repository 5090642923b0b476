// Renames and removals on the update path.
//
// On users' Windows machines an antivirus, an indexer or a sync client opens each
// new file for a moment, and the application itself may still hold files open;
// either makes a rename or a delete fail with a sharing violation, access denied or
// a lock violation that clears by itself. On Windows every call here retries those
// three errors for TRANSIENT_LOCK_WAIT, with short pauses that grow, before it
// counts as a failure; every other error fails at once. On POSIX, where open files
// never stop a rename, the calls are the plain system calls.
#pragma once

#include <chrono>
#include <filesystem>

namespace talvero::platform {

inline constexpr std::chrono::milliseconds TRANSIENT_LOCK_WAIT{2000};

// Renames `from` to `to`: a file over a file (replacing it), or a file or folder to
// a name that does not exist. Throws std::filesystem::filesystem_error carrying
// the system's error and both paths.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes one file, or one empty folder; an absent path is success. Throws
// std::filesystem::filesystem_error.
void remove_path(const std::filesystem::path& p);

// Waits, TRANSIENT_LOCK_WAIT at most, until no other program holds `p` or anything in
// it open in a way that stops renaming it (on Windows: without FILE_SHARE_DELETE), so
// a step that must rename it later can find that out before it changes anything.
// Throws std::filesystem::filesystem_error (the sharing violation, naming the held
// path) when something is still held. On POSIX it returns at once.
void wait_until_renamable(const std::filesystem::path& p);

// Removes a tree with everything in it, best effort: true when nothing of it is
// left (an absent path included), false when something could not be removed.
// Never throws. On Windows the whole tree waits TRANSIENT_LOCK_WAIT at most, however
// many of its files are held; a link inside it is removed, never followed.
bool remove_tree(const std::filesystem::path& p) noexcept;

}  // namespace talvero::platform
