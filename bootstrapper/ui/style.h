// The window's one style sheet, built from the palette.
#pragma once

#include <QFont>
#include <QString>

namespace talvero::ui {

QString style_sheet();

// The one font family at a point size: Segoe UI where installed, else the first
// installed family of the fallback list (palette.h).
QFont ui_font(int point_size, bool bold = false, bool underline = false);

}  // namespace talvero::ui
