/*
 * Pure helpers that place and size a window, turn byte counts into a percentage, space out text
 * and build a reset link, each working from its arguments and constants alone.
 */
#include "ui/geometry.h"

namespace talvero::ui {

namespace {

int floor_half(int v) {
    // Integer division truncates toward zero, so negatives need their own branch to round down: -5
    // gives -(6 / 2) = -3, where -5 / 2 would give -2.
    return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

}  // namespace

std::pair<int, int> center_position(int screen_w, int screen_h, int w, int h) {
    return {floor_half(screen_w - w), floor_half(screen_h - h)};
}

std::pair<int, int> center_size(std::optional<int> w, std::optional<int> h, int current_w,
                                int current_h) {
    // A requested size counts only when both sides are given; one alone is ignored.
    if (w && h) return {*w, *h};
    if (current_w > 0 && current_h > 0) return {current_w, current_h};
    return {DEFAULT_W, DEFAULT_H};
}

std::optional<std::int64_t> progress_percent(std::int64_t done, std::int64_t total) {
    if (total <= 0) return std::nullopt;
    if (done <= 0) return 0;
    // done * 100 could overflow for absurd byte counts; divide first then.
    if (done > INT64_MAX / 100) return done / total * 100;
    // Integer division rounds down: 2 of 3 gives 200 / 3 = 66.
    return done * 100 / total;
}

std::string _spaced(std::string_view utf8) {
    std::string out;
    // At most one blank is added per byte, so twice the input is enough.
    out.reserve(utf8.size() * 2);
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // A blank goes before every code point but the first; continuation bytes
        // (10xxxxxx) belong to the code point before them.
        if (i > 0 && (c & 0xC0) != 0x80) out += ' ';
        out += static_cast<char>(c);
    }
    return out;
}

std::string reset_url(std::string_view website_url, std::string_view email_trimmed) {
    std::string url(website_url);
    url += "/?resetare=1";
    if (email_trimmed.find('@') == std::string_view::npos) return url;
    url += "&email=";
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const char ch : email_trimmed) {
        // Unsigned, so b >> 4 stays within HEX for bytes above 0x7F. Each byte is escaped
        // separately: '@' (0x40) becomes %40.
        const auto b = static_cast<unsigned char>(ch);
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || b == '_' || b == '.' || b == '-' || b == '~' ||
                          b == '/';
        if (keep) {
            url += static_cast<char>(b);
        } else {
            url += '%';
            url += HEX[b >> 4];
            url += HEX[b & 0x0F];
        }
    }
    return url;
}

}  // namespace talvero::ui
