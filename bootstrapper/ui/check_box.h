// The Remember me box: a check box whose indicator is styled flat by the style
// sheet, with the check mark drawn here. A style sheet that styles the indicator
// replaces the toolkit's drawing of it, check mark included, so without this a
// checked box would look like an empty one.
#pragma once

#include <QCheckBox>

namespace talvero::ui {

class CheckBox final : public QCheckBox {
    Q_OBJECT
public:
    explicit CheckBox(const QString& text, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* e) override;
};

}  // namespace talvero::ui
