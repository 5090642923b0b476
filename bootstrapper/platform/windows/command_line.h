// The command line of a child process, in the form that CommandLineToArgvW and
// the C runtime's argument parser undo: each argument comes back exactly as
// given, whatever blanks, tabs, quotes or backslashes it holds. Pure: no system
// call, so it can be checked against the system's parser directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvero::platform::win {

// One argument. Left as it is when it is not empty and holds no blank, tab,
// line feed, vertical tab or quote; otherwise wrapped in quotes, with every
// quote escaped and the backslashes before a quote or before the closing quote
// doubled (backslashes elsewhere mean themselves).
std::wstring quote_argument(std::wstring_view arg);

// The program in quotes (the parser reads the first word without escapes, and a
// file name cannot hold a quote), then each argument quoted, joined by blanks.
// A program holding a quote or an argument holding a NUL throws std::system_error
// (ERROR_INVALID_PARAMETER): no text may change where the arguments split.
std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace talvero::platform::win
