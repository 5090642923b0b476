// The window's arithmetic and text forms, kept pure so they can be tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace talvero::ui {

inline constexpr int DEFAULT_W = 420;
inline constexpr int DEFAULT_H = 400;

// floor((sw - w) / 2), floor((sh - h) / 2): a screen smaller than the window gives
// a negative position.
std::pair<int, int> center_position(int screen_w, int screen_h, int w, int h);

// The size _center uses: the one asked for, else the window's current one when it
// can be read (both > 0), else 420 x 400.
std::pair<int, int> center_size(std::optional<int> w, std::optional<int> h, int current_w,
                                int current_h);

// done / total x 100 rounded down, not capped; nullopt when total <= 0 (bar unchanged).
std::optional<std::int64_t> progress_percent(std::int64_t done, std::int64_t total);

// One blank between every two neighbouring characters (code points).
std::string _spaced(std::string_view utf8);

// WEBSITE_URL + "/?resetare=1", plus "&email=" and the percent-encoded address when
// the (trimmed) e-mail holds an at sign.
std::string reset_url(std::string_view website_url, std::string_view email_trimmed);

}  // namespace talvero::ui
