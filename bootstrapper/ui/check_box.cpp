/*
 * Paints a tick over the indicator of a checked box once the base class has drawn the rest, taking
 * the indicator's place from the current style.
 */
#include "ui/check_box.h"

#include "ui/palette.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QStyle>
#include <QStyleOptionButton>

namespace talvero::ui {

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {}

void CheckBox::paintEvent(QPaintEvent* e) {
    QCheckBox::paintEvent(e);
    if (!isChecked()) return;

    QStyleOptionButton option;
    initStyleOption(&option);
    const QRectF box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    if (box.isEmpty()) return;

    // A tick inside the 1-px border, in logical pixels, so it scales with the display.
    QPainterPath tick;
    // The points are fractions of the indicator, so the tick follows its size: in a 16 by 16 box
    // at the origin it runs (3.84, 8.32), (6.88, 11.36), (12.32, 4.96).
    tick.moveTo(box.left() + box.width() * 0.24, box.top() + box.height() * 0.52);
    tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.71);
    tick.lineTo(box.left() + box.width() * 0.77, box.top() + box.height() * 0.31);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(C_TXT), 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(tick);
}

}  // namespace talvero::ui
