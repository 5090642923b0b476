#include "ui/style.h"

#include "ui/palette.h"

#include <QStringList>

#include <utility>

namespace talvero::ui {

QString style_sheet() {
    // Object names select the roles; sizes are logical pixels, so the sheet is
    // the same at every display scale. The Remember me box looks the same with
    // and without the pointer or the focus; its check mark is drawn by CheckBox.
    // The hover colours follow the pointer only: keyboard focus on Sign In and on
    // the reset link shows as the toolkit's own focus cue (no outline rule here).
    // Each {name} in the sheet stands for the palette colour of that name.
    static constexpr std::pair<const char*, const char*> COLOURS[] = {
        {"{bg}", C_BG},         {"{card}", C_CARD},
        {"{border}", C_BORDER}, {"{field}", C_FIELD},
        {"{text}", C_TXT},      {"{muted}", C_MUTED},
        {"{desc}", C_DESC},     {"{pink}", C_PINK},
        {"{button}", C_BTN},    {"{button_hover}", C_BTN_HOV},
        {"{white}", C_WHITE},   {"{error}", C_ERR},
        {"{trough}", C_TROUGH},
    };
    QString sheet(R"css(
#root { background: {bg}; }
#outer { background: {bg}; }
#card { background: {card}; border: 1px solid {border}; }
#content { background: {card}; }
#content QLabel { background: {card}; }
#title { color: {text}; }
#rule { background: {pink}; border: none; }
#tagline, #caption { color: {muted}; }
QLineEdit#field {
  background: {field}; color: {text}; selection-background-color: {pink}; border: 1px solid {border};
  padding: 7px 6px; border-radius: 0;
}
QLineEdit#field:focus { border: 1px solid {pink}; }
QCheckBox#remember { color: {desc}; background: {card}; spacing: 8px; outline: none; }
QCheckBox#remember::indicator { width: 14px; height: 14px; background: {field}; border: 1px solid {border}; image: none; }
#error { color: {error}; }
QPushButton#login {
  background: {button}; color: {white}; border: none; padding: 9px 0px;
}
QPushButton#login:hover, QPushButton#login:pressed { background: {button_hover}; color: {white}; }
#forgot { color: {muted}; }
#forgot:hover { color: {pink}; }
#status { color: {desc}; }
QProgressBar#progress { background: {trough}; border: 0px solid {trough}; border-radius: 0; }
QProgressBar#progress::chunk { background: {pink}; border: none; }
)css");
    for (const auto& [name, colour] : COLOURS)
        sheet.replace(QLatin1String(name), QLatin1String(colour));
    return sheet;
}

QFont ui_font(int point_size, bool bold, bool underline) {
    QStringList families{FONT_FAMILY};
    for (const char* family : FONT_FALLBACKS) families << family;
    QFont f;
    f.setFamilies(families);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(point_size);
    f.setBold(bold);
    f.setUnderline(underline);
    return f;
}

}  // namespace talvero::ui
