// The command line a child gets, checked against the system's own parser.
#include "platform/windows/command_line.h"
#include "platform/windows/utf.h"

#include "platform/windows/windows_api.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <system_error>

namespace talvero::test {
namespace {

using platform::win::command_line;
using platform::win::quote_argument;

// Splits a line with CommandLineToArgvW, so the expected values in these tests come from Windows
// itself and not from a second copy of the quoting rules.
std::vector<std::wstring> parse(const std::wstring& line) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    if (!argv) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    // The vector copies each string; argv and the text it points to are one block, which LocalFree
    // then releases whole.
    std::vector<std::wstring> out(argv, argv + argc);
    LocalFree(argv);
    return out;
}

// Arguments whose blanks, quotes and backslashes the parser would otherwise split,
// drop or fold.
const std::vector<std::wstring> HARD_ARGUMENTS = {
    L"plain",
    L"with space",
    L"",
    L"tab\there",
    L"quote\"inside",
    L"\"",
    L"\"\"",
    L"trailing\\",
    L"C:\\Program Files\\Talvero\\",
    L"two\\\\\"before a quote",
    L"a\\\\b c",
    L"\\\\server\\share\\x y",
    L"-m",
    L"{\"uid\": \"u1\", \"email\": \"a b@c.ro\"}",
    L"\u0218tefan \u0103\u00ee \u20ac",
    L"\\",
    L"end with \\\\",
};

TEST(CommandLine, SystemParserGivesBackEveryArgument) {
    const std::wstring program =
        L"C:\\Users\\Ana Maria\\AppData\\Roaming\\TalveroUser\\runtime\\python.exe";
    // Each argument goes alone first, so a failure names its culprit. The joined run below then
    // shows that no argument swallows or splits its neighbour.
    for (const auto& arg : HARD_ARGUMENTS) {
        SCOPED_TRACE(platform::win::to_utf8(arg));
        EXPECT_EQ(parse(command_line(program, {arg})), (std::vector<std::wstring>{program, arg}));
    }
    std::vector<std::wstring> all{program};
    all.insert(all.end(), HARD_ARGUMENTS.begin(), HARD_ARGUMENTS.end());
    EXPECT_EQ(parse(command_line(program, HARD_ARGUMENTS)), all);
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
    // Backslashes matter only before a quote. The last case, x\"y, becomes "x\\\"y": its backslash
    // is doubled and the quote gets one of its own. A trailing backslash is doubled so that it
    // cannot escape the closing quote.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"plain", L"plain"},
        {L"C:\\dir\\file.py", L"C:\\dir\\file.py"},
        {L"", L"\"\""},
        {L"a b", L"\"a b\""},
        {L"C:\\dir with space\\", L"\"C:\\dir with space\\\\\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"x\\\"y", L"\"x\\\\\\\"y\""},
    };
    for (const auto& [arg, quoted] : cases) EXPECT_EQ(quote_argument(arg), quoted);
}

TEST(CommandLine, RefusesTextThatWouldMoveTheSplit) {
    EXPECT_THROW(command_line(L"C:\\a\"b.exe", {}), std::system_error);
    // The explicit length 3 keeps the NUL inside the argument; built from the pointer alone, the
    // string would end after "a" and nothing would be refused.
    EXPECT_THROW(command_line(L"C:\\a.exe", {std::wstring(L"a\0b", 3)}), std::system_error);
}

}  // namespace
}  // namespace talvero::test
