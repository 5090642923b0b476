#include "ui/style.h"

#include "ui/palette.h"

#include <QStringList>

namespace talvero::ui {

QString style_sheet() {
    // Object names select the roles; sizes are logical pixels, so the sheet is
    // the same at every display scale. The Remember me box looks the same with
    // and without the pointer or the focus; its check mark is drawn by CheckBox.
    return QString(R"css(
#root { background: %1; }
#outer { background: %1; }
#card { background: %2; border: 1px solid %3; }
#content { background: %2; }
#content QLabel { background: %2; }
#title { color: %5; }
#rule { background: %8; border: none; }
#tagline, #caption { color: %6; }
QLineEdit#field {
  background: %4; color: %5; selection-background-color: %8; border: 1px solid %3;
  padding: 7px 6px; border-radius: 0; lineedit-password-character: 8226;
}
QLineEdit#field:focus { border: 1px solid %8; }
QCheckBox#remember { color: %7; background: %2; spacing: 8px; outline: none; }
QCheckBox#remember::indicator { width: 14px; height: 14px; background: %4; border: 1px solid %3; image: none; }
#error { color: %12; }
QPushButton#login {
  background: %9; color: %11; border: none; padding: 9px 0px; outline: none;
}
QPushButton#login:hover, QPushButton#login:pressed { background: %10; color: %11; }
QPushButton#login:focus { background: %10; }
#forgot { color: %6; }
#forgot:hover, #forgot:focus { color: %8; }
#status { color: %7; }
QProgressBar#progress { background: %13; border: 0px solid %13; border-radius: 0; }
QProgressBar#progress::chunk { background: %8; border: none; }
)css")
        .arg(C_BG, C_CARD, C_BORDER, C_FIELD, C_TXT, C_MUTED, C_DESC, C_PINK, C_BTN)
        .arg(C_BTN_HOV, C_WHITE, C_ERR, C_TROUGH);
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
