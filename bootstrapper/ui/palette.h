// The launcher's palette and type sizes. Every colour on screen comes from here,
// through the one style sheet built in style.cpp.
#pragma once

namespace talvero::ui {

inline constexpr const char* C_BG = "#0a0e16";
inline constexpr const char* C_CARD = "#111725";
inline constexpr const char* C_BORDER = "#212b40";
inline constexpr const char* C_FIELD = "#131a2a";
inline constexpr const char* C_TXT = "#f4f7fb";
inline constexpr const char* C_MUTED = "#5d6b80";
inline constexpr const char* C_DESC = "#77839a";
inline constexpr const char* C_PINK = "#ff5fb8";
inline constexpr const char* C_BTN = "#c01070";
inline constexpr const char* C_BTN_HOV = "#e0117f";
inline constexpr const char* C_TROUGH = "#1a2233";
inline constexpr const char* C_ERR = "#f87171";
inline constexpr const char* C_WHITE = "white";  // the Sign In button's text

inline constexpr const char* FONT_FAMILY = "Segoe UI";
// Where Segoe UI is missing (older Windows, Wine, Linux): the first of these sans
// families that is installed; each draws Latin with the Romanian letters. Left to
// itself the toolkit may take any family, even a mathematical one that draws no
// text in entry fields.
inline constexpr const char* FONT_FALLBACKS[] = {"Tahoma", "Arial", "DejaVu Sans",
                                                 "Liberation Sans", "Noto Sans"};

// Point sizes.
inline constexpr int PT_TITLE = 22;
inline constexpr int PT_CAPTION = 8;
inline constexpr int PT_FIELD = 11;
inline constexpr int PT_BUTTON = 11;
inline constexpr int PT_SMALL = 9;
inline constexpr int PT_STATUS = 10;

}  // namespace talvero::ui
