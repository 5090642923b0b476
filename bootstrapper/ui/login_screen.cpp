// The sign-in screen, its two workers and the hand-over to the update phase.
#include "account/session.h"
#include "common/deployment.h"
#include "common/json_form.h"
#include "common/launcher_log.h"
#include "common/texts_en.h"
#include "ui/bootstrapper_app.h"
#include "ui/check_box.h"
#include "ui/geometry.h"
#include "ui/link_label.h"
#include "ui/palette.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <thread>

namespace talvero::ui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Buttons outside dialogs answer only Space; a focused Sign In button takes Enter too.
class ActivateOnEnter final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        static_cast<QAbstractButton*>(watched)->click();
        return true;
    }
};

QLabel* caption(QWidget* parent, const char* text) {
    auto* label = new QLabel(QString::fromStdString(_spaced(text)), parent);
    label->setObjectName("caption");
    label->setFont(ui_font(PT_CAPTION, true));
    static_cast<QVBoxLayout*>(parent->layout())->addWidget(label, 0, Qt::AlignLeft);
    return label;
}

}  // namespace

void BootstrapperApp::_build_login_ui() {
    _clear();
    _center(420, 460);
    QWidget* f = _card({26, 26});
    auto* layout = static_cast<QVBoxLayout*>(f->layout());

    _header(f, texts::TAGLINE_SIGN_IN);
    layout->addSpacing(12);

    caption(f, texts::CAPTION_EMAIL);
    sign_in_.email_entry = _entry(f);
    sign_in_.email_entry->setAccessibleName(texts::ACCESSIBLE_EMAIL);

    caption(f, texts::CAPTION_PASSWORD);
    sign_in_.pass_entry = _entry(f, QChar(0x2022));
    sign_in_.pass_entry->setAccessibleName(texts::ACCESSIBLE_PASSWORD);
    // Enter signs in from the password field only.
    QObject::connect(sign_in_.pass_entry, &QLineEdit::returnPressed, [this] { _do_login(); });

    sign_in_.remember_box = new CheckBox(texts::REMEMBER_ME, f);
    sign_in_.remember_box->setObjectName("remember");
    sign_in_.remember_box->setFont(ui_font(PT_SMALL));
    sign_in_.remember_box->setChecked(true);
    sign_in_.remember_box->setAccessibleName(texts::REMEMBER_ME);
    sign_in_.remember_var = true;
    QObject::connect(sign_in_.remember_box, &QCheckBox::toggled,
                     [this](bool on) { sign_in_.remember_var = on; });
    layout->addWidget(sign_in_.remember_box, 0, Qt::AlignLeft);
    layout->addSpacing(10);

    sign_in_.error_lbl = new QLabel(f);
    sign_in_.error_lbl->setObjectName("error");
    sign_in_.error_lbl->setFont(ui_font(PT_SMALL));
    // The whole width of the frame, so a message that does not fit on one line
    // wraps within the frame instead of being cut; each line centred.
    sign_in_.error_lbl->setWordWrap(true);
    sign_in_.error_lbl->setMaximumWidth(320);
    sign_in_.error_lbl->setAlignment(Qt::AlignHCenter);
    sign_in_.error_lbl->setAccessibleName(texts::ACCESSIBLE_MESSAGE);
    layout->addWidget(sign_in_.error_lbl);

    layout->addSpacing(8);
    sign_in_.login_btn = new QPushButton(texts::SIGN_IN, f);
    sign_in_.login_btn->setObjectName("login");
    sign_in_.login_btn->setFont(ui_font(PT_BUTTON, true));
    sign_in_.login_btn->setFlat(true);
    sign_in_.login_btn->setCursor(Qt::PointingHandCursor);
    sign_in_.login_btn->setAccessibleName(texts::SIGN_IN);
    QObject::connect(sign_in_.login_btn, &QPushButton::clicked, [this] { _do_login(); });
    sign_in_.login_btn->installEventFilter(new ActivateOnEnter(sign_in_.login_btn));
    layout->addWidget(sign_in_.login_btn);

    layout->addSpacing(10);
    sign_in_.forgot_btn = new LinkLabel(texts::FORGOT_PASSWORD, f);
    sign_in_.forgot_btn->setObjectName("forgot");
    sign_in_.forgot_btn->setFont(ui_font(PT_SMALL, false, true));
    sign_in_.forgot_btn->setAccessibleName(texts::FORGOT_PASSWORD);
    QObject::connect(sign_in_.forgot_btn, &LinkLabel::activated, [this] { _open_reset(); });
    layout->addWidget(sign_in_.forgot_btn, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    QWidget::setTabOrder(sign_in_.email_entry, sign_in_.pass_entry);
    QWidget::setTabOrder(sign_in_.pass_entry, sign_in_.remember_box);
    QWidget::setTabOrder(sign_in_.remember_box, sign_in_.login_btn);
    QWidget::setTabOrder(sign_in_.login_btn, sign_in_.forgot_btn);
    ++screen_generation_;

    const auto prefs = prefs_.load_prefs();
    const std::string email = text_member(prefs, "email");
    if (!email.empty()) {
        sign_in_.email_entry->setText(qs(email));
        sign_in_.pass_entry->setFocus();
    } else {
        sign_in_.email_entry->setFocus();
    }
}

void BootstrapperApp::_do_login() {
    // One sign-in at a time: a disabled button means one is in flight.
    if (!sign_in_.login_btn || !sign_in_.login_btn->isEnabled()) return;
    const std::string email = sign_in_.email_entry->text().trimmed().toStdString();
    const std::string password = sign_in_.pass_entry->text().toStdString();
    if (email.empty() || password.empty()) {
        launcher_log::event(std::string("shown: ") + texts::ENTER_EMAIL_AND_PASSWORD);
        sign_in_.error_lbl->setText(texts::ENTER_EMAIL_AND_PASSWORD);
        return;
    }
    sign_in_.login_btn->setEnabled(false);
    sign_in_.login_btn->setText(texts::SIGNING_IN);
    sign_in_.error_lbl->clear();
    root_->repaint();

    // The worker holds only what it needs: the poster, the box's state (a member of
    // the window, which outlives every worker: the process ends before the window
    // is destroyed) and a copy of the preferences store; it touches no widget. Its
    // result is applied only while the screen it was started from is shown.
    const int screen = screen_generation_.load();
    std::thread([poster = poster_, prefs = prefs_, email, password, screen, this]() mutable {
        try {
            account::SessionRecord session = account::sign_in(email, password);
            if (sign_in_.remember_var.load()) {
                prefs.save_prefs({{"email", email}, {"refresh_token", session.refresh_token}});
            } else {
                prefs.clear_login_prefs();
            }
            poster->post([this, screen, session] {
                if (screen == screen_generation_.load()) _on_login_success(session);
            });
        } catch (const std::exception& e) {
            poster->post([this, screen, msg = std::string(e.what())] {
                if (screen == screen_generation_.load()) _on_login_error(msg);
            });
        } catch (...) {
            poster->post([this, screen] {
                if (screen == screen_generation_.load()) _on_login_error("LOGIN_FAILED");
            });
        }
    }).detach();
}

void BootstrapperApp::_on_login_error(const std::string& msg) {
    if (!sign_in_.login_btn) return;  // the screen is gone
    launcher_log::event("shown: " + msg);
    sign_in_.login_btn->setEnabled(true);
    sign_in_.login_btn->setText(texts::SIGN_IN);
    sign_in_.error_lbl->setText(qs(msg));
}

void BootstrapperApp::_on_login_success(const account::SessionRecord& session) {
    // The automatic and a manual sign-in may both succeed: the first hand-over wins.
    if (handed_over_) return;
    handed_over_ = true;

    session_.id_token = session.id_token;
    session_.refresh_token = session.refresh_token;
    session_.email = session.email;
    account::set_token_state(session_.id_token, session_.refresh_token);
    account::write_signin_session(layout_.data_dir, session.uid, session_.email,
                                  session_.refresh_token);
    _build_update_ui();
    hooks_.start_update(*this);
}

void BootstrapperApp::_try_auto_login(const std::string& refresh_token) {
    // Started once, from the first sign-in screen; it counts only while that
    // screen is shown, so never after a hand-over has happened.
    const int screen = screen_generation_.load();
    std::thread([poster = poster_, prefs = prefs_, refresh_token, screen, this]() mutable {
        try {
            std::string id_token = account::refresh_id_token(refresh_token);
            const auto p = prefs.load_prefs();
            std::string email = text_member(p, "email");
            poster->post([this, screen, id_token, refresh_token, email] {
                if (screen != screen_generation_.load()) return;
                account::SessionRecord session{account::_uid_din_token(id_token), email, id_token,
                                               refresh_token};
                _on_login_success(session);
            });
        } catch (const std::exception&) {
            // A failed automatic sign-in changes nothing on the screen.
        }
    }).detach();
}

void BootstrapperApp::_open_reset() {
    const std::string email =
        sign_in_.email_entry ? sign_in_.email_entry->text().trimmed().toStdString() : std::string();
    const std::string url = reset_url(deployment().website_url, email);
    try {
        hooks_.open_url(url);
    } catch (const std::exception&) {
    }
    if (sign_in_.error_lbl) {
        sign_in_.error_lbl->setText(texts::RESET_PAGE_OPENED);
    }
}

}  // namespace talvero::ui
