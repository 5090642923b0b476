// The sign-in screen, its two workers and the hand-over to the update phase.
#include "account/session.h"
#include "common/deployment.h"
#include "common/launcher_log.h"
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

QString qs(const std::string& s) { return QString::fromStdString(s); }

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

    _header(f, "SIGN IN TO CONTINUE");
    layout->addSpacing(12);

    caption(f, "EMAIL");
    email_entry = _entry(f);
    email_entry->setAccessibleName("Email");

    caption(f, "PASSWORD");
    pass_entry = _entry(f, QChar(0x2022));
    pass_entry->setAccessibleName("Password");
    // Enter signs in from the password field only.
    QObject::connect(pass_entry, &QLineEdit::returnPressed, [this] { _do_login(); });

    remember_box = new CheckBox("Remember me", f);
    remember_box->setObjectName("remember");
    remember_box->setFont(ui_font(PT_SMALL));
    remember_box->setChecked(true);
    remember_box->setAccessibleName("Remember me");
    remember_var = true;
    QObject::connect(remember_box, &QCheckBox::toggled, [this](bool on) { remember_var = on; });
    layout->addWidget(remember_box, 0, Qt::AlignLeft);
    layout->addSpacing(10);

    error_lbl = new QLabel(f);
    error_lbl->setObjectName("error");
    error_lbl->setFont(ui_font(PT_SMALL));
    // The whole width of the frame, so a message that does not fit on one line
    // wraps within the frame instead of being cut; each line centred.
    error_lbl->setWordWrap(true);
    error_lbl->setMaximumWidth(320);
    error_lbl->setAlignment(Qt::AlignHCenter);
    error_lbl->setAccessibleName("Message");
    layout->addWidget(error_lbl);

    layout->addSpacing(8);
    login_btn = new QPushButton("Sign In", f);
    login_btn->setObjectName("login");
    login_btn->setFont(ui_font(PT_BUTTON, true));
    login_btn->setFlat(true);
    login_btn->setCursor(Qt::PointingHandCursor);
    login_btn->setAccessibleName("Sign In");
    QObject::connect(login_btn, &QPushButton::clicked, [this] { _do_login(); });
    login_btn->installEventFilter(new ActivateOnEnter(login_btn));
    layout->addWidget(login_btn);

    layout->addSpacing(10);
    forgot_btn = new LinkLabel("Forgot your password?", f);
    forgot_btn->setObjectName("forgot");
    forgot_btn->setFont(ui_font(PT_SMALL, false, true));
    forgot_btn->setAccessibleName("Forgot your password?");
    QObject::connect(forgot_btn, &LinkLabel::activated, [this] { _open_reset(); });
    layout->addWidget(forgot_btn, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    QWidget::setTabOrder(email_entry, pass_entry);
    QWidget::setTabOrder(pass_entry, remember_box);
    QWidget::setTabOrder(remember_box, login_btn);
    QWidget::setTabOrder(login_btn, forgot_btn);
    ++screen_generation_;

    const auto prefs = prefs_.load_prefs();
    std::string email;
    if (auto it = prefs.find("email"); it != prefs.end() && it->is_string()) email = it->get<std::string>();
    if (!email.empty()) {
        email_entry->setText(qs(email));
        pass_entry->setFocus();
    } else {
        email_entry->setFocus();
    }
}

void BootstrapperApp::_do_login() {
    // One sign-in at a time: a disabled button means one is in flight.
    if (!login_btn || !login_btn->isEnabled()) return;
    const std::string email = email_entry->text().trimmed().toStdString();
    const std::string password = pass_entry->text().toStdString();
    if (email.empty() || password.empty()) {
        launcher_log::event("shown: Enter email and password.");
        error_lbl->setText("Enter email and password.");
        return;
    }
    login_btn->setEnabled(false);
    login_btn->setText("Signing in…");
    error_lbl->clear();
    root->repaint();

    // The worker holds only what it needs: the poster, the box's state (a member of
    // the window, which outlives every worker: the process ends before the window
    // is destroyed) and a copy of the preferences store; it touches no widget. Its
    // result is applied only while the screen it was started from is shown.
    const int screen = screen_generation_.load();
    std::thread([poster = poster_, prefs = prefs_, email, password, screen, this]() mutable {
        try {
            account::SessionRecord session = account::sign_in(email, password);
            if (remember_var.load()) {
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
    if (!login_btn) return;  // the screen is gone
    launcher_log::event("shown: " + msg);
    login_btn->setEnabled(true);
    login_btn->setText("Sign In");
    error_lbl->setText(qs(msg));
}

void BootstrapperApp::_on_login_success(const account::SessionRecord& session) {
    // The automatic and a manual sign-in may both succeed: the first hand-over wins.
    if (handed_over_) return;
    handed_over_ = true;

    _id_token = session.id_token;
    _refresh_token = session.refresh_token;
    _email = session.email;
    account::set_token_state(_id_token, _refresh_token);
    account::write_signin_session(layout_.data_dir, session.uid, _email, _refresh_token);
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
            std::string email;
            if (auto it = p.find("email"); it != p.end() && it->is_string()) email = it->get<std::string>();
            poster->post([this, screen, id_token, refresh_token, email] {
                if (screen != screen_generation_.load()) return;
                account::SessionRecord session{account::_uid_din_token(id_token), email, id_token,
                                               refresh_token};
                _on_login_success(session);
            });
        } catch (...) {
            // A failed automatic sign-in changes nothing on the screen.
        }
    }).detach();
}

void BootstrapperApp::_open_reset() {
    const std::string email = email_entry ? email_entry->text().trimmed().toStdString() : std::string();
    const std::string url = reset_url(deployment().website_url, email);
    try {
        hooks_.open_url(url);
    } catch (...) {
    }
    if (error_lbl) {
        error_lbl->setText("We opened the website — reset your password there, then come back and sign in with the new one.");
    }
}

}  // namespace talvero::ui
