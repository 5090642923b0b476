// A text label that acts as a link: pointer and keyboard activation, and the
// style's focus cue while it has the keyboard focus.
#pragma once

#include <QLabel>

namespace talvero::ui {

class LinkLabel final : public QLabel {
    Q_OBJECT
public:
    explicit LinkLabel(const QString& text, QWidget* parent = nullptr);

signals:
    void activated();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
};

}  // namespace talvero::ui
