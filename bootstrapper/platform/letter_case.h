// Letter case as the file system sees it.
#pragma once

namespace talvero::platform {

// The lower-case form of one character with the OS's case tables: the UTF-8 C
// locale's on POSIX, the system's (CharLowerBuffW) on Windows, where they are what
// the file system's case-insensitive names follow. A character without one, and a
// value that is no character, is returned unchanged.
char32_t lower_case(char32_t cp) noexcept;

// True where the file system takes names that differ only in letter case (by
// lower_case) for one file: Windows.
bool file_names_ignore_case() noexcept;

}  // namespace talvero::platform
