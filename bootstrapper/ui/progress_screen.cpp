// The progress screen, its two reports, and the launch step.
#include "account/session.h"
#include "common/failure_text.h"
#include "common/launcher_log.h"
#include "common/texts_en.h"
#include "ui/bootstrapper_app.h"
#include "ui/geometry.h"
#include "ui/palette.h"
#include "ui/style.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace talvero::ui {

void BootstrapperApp::_build_update_ui() {
    _clear();
    _center(420, 260);
    QWidget* f = _card({26, 30});
    auto* layout = static_cast<QVBoxLayout*>(f->layout());

    _header(f, texts::TAGLINE_PROGRESS);

    layout->addSpacing(16);
    progress_.status_lbl = new QLabel(texts::STATUS_CHECKING, f);
    progress_.status_lbl->setObjectName("status");
    progress_.status_lbl->setFont(ui_font(PT_STATUS));
    // One line while the text fits the frame's width; a longer one (a wider
    // fallback font, a larger scale) wraps onto a second line rather than being
    // cut at both ends. The frame has room for two.
    progress_.status_lbl->setWordWrap(true);
    progress_.status_lbl->setAlignment(Qt::AlignHCenter);
    progress_.status_lbl->setAccessibleName(texts::ACCESSIBLE_STATUS);
    layout->addWidget(progress_.status_lbl);
    layout->addSpacing(10);

    progress_.progress = new QProgressBar(f);
    progress_.progress->setObjectName("progress");
    progress_.progress->setRange(0, 100);
    progress_.progress->setValue(0);
    progress_.progress->setTextVisible(false);
    progress_.progress->setFixedHeight(6);
    progress_.progress->setAccessibleName(texts::ACCESSIBLE_PROGRESS);
    layout->addWidget(progress_.progress);
    layout->addStretch(1);

    ++screen_generation_;
}

void BootstrapperApp::_set_status(const std::string& text) {
    const int generation = screen_generation_.load();
    post_to_ui([this, generation, text] {
        if (generation != screen_generation_.load() || !progress_.status_lbl) return;
        progress_.status_lbl->setText(QString::fromStdString(text));
    });
}

void BootstrapperApp::_set_progress(std::int64_t done, std::int64_t total) {
    const auto percent = progress_percent(done, total);
    if (!percent) return;
    const int generation = screen_generation_.load();
    // A value above 100 shows a full bar (the bar itself refuses values past its range).
    const int value = static_cast<int>(std::min<std::int64_t>(*percent, 100));
    post_to_ui([this, generation, value] {
        if (generation != screen_generation_.load() || !progress_.progress) return;
        progress_.progress->setValue(value);
    });
}

void BootstrapperApp::_launch() {
    // Fallback session file; an existing one (normally the sign-in's) is never touched.
    account::write_launch_session(layout_.data_dir, session_.email, session_.refresh_token);
    try {
        hooks_.launch(session_.id_token, session_.refresh_token, session_.email);
    } catch (const std::exception& e) {
        const std::string text = texts::COULD_NOT_START_BEFORE_DETAILS + failure_details(e);
        launcher_log::event("shown: " + text);
        show_error_box(QString::fromStdString(text));
        return;
    }
    post_to_ui(
        [this] {
            if (root_) root_->close();
        },
        1000);
}

void BootstrapperApp::post_launch(int delay_ms) {
    post_to_ui([this] { _launch(); }, delay_ms);
}

void BootstrapperApp::post_error_dialog(const std::string& text) {
    post_to_ui([this, text] { show_error_box(QString::fromStdString(text)); });
}

void BootstrapperApp::post_close(int delay_ms) {
    post_to_ui(
        [this] {
            if (root_) root_->close();
        },
        delay_ms);
}

void BootstrapperApp::post_login_screen() {
    post_to_ui([this] {
        handed_over_ = false;
        _build_login_ui();
    });
}

}  // namespace talvero::ui
