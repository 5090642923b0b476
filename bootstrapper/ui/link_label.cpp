#include "ui/link_label.h"

#include <QKeyEvent>
#include <QMouseEvent>

namespace talvero::ui {

LinkLabel::LinkLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
}

void LinkLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        emit activated();
        return;
    }
    QLabel::mousePressEvent(e);
}

void LinkLabel::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
        emit activated();
        return;
    }
    QLabel::keyPressEvent(e);
}

}  // namespace talvero::ui
