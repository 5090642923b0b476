// A text split into lines the way a reader that honours every Unicode line break
// splits it (Python's str.splitlines): CR LF, LF, CR, VT, FF, FS, GS, RS, U+0085,
// U+2028 and U+2029. A log line that such a reader sees as two is a forged line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace talvero::test {

inline std::vector<std::string> unicode_lines(const std::string& text) {
    static const std::vector<std::string> breaks = {
        "\r\n", "\n",   "\r",       "\x0b",         "\x0c",        "\x1c",
        "\x1d", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < text.size();) {
        bool broke = false;
        for (const auto& b : breaks) {
            if (text.compare(i, b.size(), b) == 0) {
                lines.push_back(line);
                line.clear();
                i += b.size();
                broke = true;
                break;
            }
        }
        if (!broke) line += text[i++];
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace talvero::test
