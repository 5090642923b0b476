/*
 * Builds the single string that Windows passes to a new process in place of an argument array.
 * command_line checks the program and each argument, then joins them, leaving the escaping of each
 * argument to quote_argument.
 */
#include "platform/windows/command_line.h"

#include "platform/windows/windows_api.h"

#include <system_error>

namespace talvero::platform::win {

namespace {

[[noreturn]] void invalid(const char* what) {
    throw std::system_error(ERROR_INVALID_PARAMETER, std::system_category(), what);
}

}  // namespace

std::wstring quote_argument(std::wstring_view arg) {
    // An empty argument must go on to become "", or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(arg);
    std::wstring out;
    out.reserve(arg.size() + 2);
    out += L'"';
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Before the closing quote: each one doubled, so none escapes it.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            // Each one doubled, then one more to escape the quote itself.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out += arg[i];
    }
    out += L'"';
    return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring>& args) {
    // The explicit length 2 keeps the NUL in the searched set; without it the view would end at
    // the quote.
    if (program.find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring_view::npos)
        invalid("program path holds a quote or a NUL");
    std::wstring line;
    line += L'"';
    line += program;
    line += L'"';
    for (const auto& arg : args) {
        if (arg.find(L'\0') != std::wstring::npos) invalid("argument holds a NUL");
        line += L' ';
        line += quote_argument(arg);
    }
    return line;
}

}  // namespace talvero::platform::win
