// The window shell: construction, centring, the card and its building blocks.
#include "ui/bootstrapper_app.h"

#include "common/json_form.h"
#include "common/texts_en.h"
#include "platform/credential_store.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/system.h"
#include "ui/geometry.h"
#include "ui/link_label.h"
#include "ui/palette.h"
#include "ui/style.h"
#include "update/launch.h"

#include <QApplication>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <system_error>
#include <thread>

namespace talvero::ui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

BootstrapperApp::BootstrapperApp(InstallLayout layout, platform::CredentialStore& store,
                                 Hooks hooks)
    : layout_(std::move(layout)), prefs_(layout_.prefs_file, store), hooks_(std::move(hooks)) {
    if (!hooks_.open_url)
        hooks_.open_url = [](const std::string& url) { return platform::open_in_browser(url); };
    if (!hooks_.launch) {
        hooks_.launch = [this](const std::string& id, const std::string& refresh,
                               const std::string& email) {
            update::launch_app(layout_, id, refresh, email);
        };
    }
    if (!hooks_.start_update) {
        hooks_.start_update = [](BootstrapperApp& app) {
            app.update_run_ = std::make_shared<update::UpdateRun>(
                app, app.layout_, app.session_.id_token, app.session_.email);
            // Detached: the worker never keeps the launcher alive; the process ends
            // with the window, also in the middle of an update. The worker shares the
            // run, so a later sign-in replacing update_run_ never frees one still returning.
            std::thread([run = app.update_run_] { run->_run_update(); }).detach();
        };
    }

    // The window: fixed size, dark, 420 x 400 until the first screen sizes it.
    root_ = new QWidget;
    root_->setObjectName("root");
    root_->setWindowTitle(texts::APP_TITLE);
    root_->setAttribute(Qt::WA_DeleteOnClose);
    root_->setStyleSheet(style_sheet());
    root_->setFixedSize(DEFAULT_W, DEFAULT_H);
    poster_ = std::make_shared<UiPoster>(root_);

    // The icon, when its file is there; any trouble leaves the default one.
    try {
        const auto icon = _resource("talvero_logo2.ico");
        std::error_code ec;
        if (std::filesystem::exists(icon, ec)) {
            QIcon qicon(QString::fromStdString(platform::path_text(icon)));
            if (!qicon.isNull()) root_->setWindowIcon(qicon);
        }
    } catch (const std::exception&) {
    }

    // Centre with the current size, then the sign-in screen (420 x 460).
    _center();
    session_.id_token.clear();
    session_.refresh_token.clear();
    _build_login_ui();

    // A remembered account signs in by itself.
    const auto prefs = prefs_.load_prefs();
    if (std::string token = text_member(prefs, "refresh_token"); !token.empty()) {
        _try_auto_login(token);
    }
}

BootstrapperApp::~BootstrapperApp() {
    poster_.reset();
    if (root_) delete root_.data();
}

QWidget* BootstrapperApp::window() const {
    return root_;
}

void BootstrapperApp::run() {
    if (!root_) return;
    root_->show();
    QEventLoop loop;
    QObject::connect(root_, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

void BootstrapperApp::_center(std::optional<int> w, std::optional<int> h) {
    if (!root_) return;
    // Let pending layout work finish so sizes are current.
    root_->ensurePolished();
    if (root_->layout()) root_->layout()->activate();
    const auto [cw, ch] = center_size(w, h, root_->width(), root_->height());
    QScreen* screen = root_->screen() ? root_->screen() : QGuiApplication::primaryScreen();
    root_->setFixedSize(cw, ch);
    if (!screen) return;
    const QRect g = screen->geometry();
    const auto [x, y] = center_position(g.width(), g.height(), cw, ch);
    root_->move(g.x() + x, g.y() + y);
}

void BootstrapperApp::_clear() {
    if (!root_) return;
    // Dialogs are children of the window too (a box may be open over the screen
    // being replaced); they belong to whoever opened them and stay.
    for (QWidget* child : root_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!child->isWindow()) delete child;
    }
    delete root_->layout();
}

QWidget* BootstrapperApp::_card(std::pair<int, int> pady) {
    auto* root_layout = new QVBoxLayout(root_);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);

    auto* outer = new QFrame(root_);
    outer->setObjectName("outer");
    root_layout->addWidget(outer);
    auto* outer_layout = new QVBoxLayout(outer);
    outer_layout->setContentsMargins(22, 18, 22, 18);
    outer_layout->setSpacing(0);

    auto* card = new QFrame(outer);
    card->setObjectName("card");
    outer_layout->addWidget(card);
    auto* card_layout = new QVBoxLayout(card);
    // The 1-px border is drawn inside the card by the style sheet; the content
    // frame sits 32 px in from it on either side.
    card_layout->setContentsMargins(32, pady.first, 32, pady.second);
    card_layout->setSpacing(0);

    auto* content = new QWidget(card);
    content->setObjectName("content");
    content->setAttribute(Qt::WA_StyledBackground);
    card_layout->addWidget(content);
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);
    return content;
}

void BootstrapperApp::_header(QWidget* parent, const std::string& tagline) {
    auto* layout = static_cast<QVBoxLayout*>(parent->layout());

    auto* title = new QLabel(texts::APP_TITLE, parent);
    title->setObjectName("title");
    title->setFont(ui_font(PT_TITLE, true));
    layout->addWidget(title, 0, Qt::AlignHCenter);

    layout->addSpacing(6);
    auto* rule = new QFrame(parent);
    rule->setObjectName("rule");
    rule->setFixedSize(120, 2);
    layout->addWidget(rule, 0, Qt::AlignHCenter);

    layout->addSpacing(8);
    auto* tag = new QLabel(qs(_spaced(tagline)), parent);
    tag->setObjectName("tagline");
    tag->setFont(ui_font(PT_CAPTION, true));
    layout->addWidget(tag, 0, Qt::AlignHCenter);
}

QLineEdit* BootstrapperApp::_entry(QWidget* parent, std::optional<QChar> show) {
    auto* layout = static_cast<QVBoxLayout*>(parent->layout());
    auto* field = new QLineEdit(parent);
    field->setObjectName("field");
    field->setFont(ui_font(PT_FIELD));
    field->setFrame(false);
    if (show) {
        // A field reads its mask from its style only when told that the style
        // changed, which polishing under the window's sheet does not do. So the
        // field is polished first and then given a sheet of its own naming the
        // character: that change reaches it, and it shows `show` from then on.
        field->setEchoMode(QLineEdit::Password);
        field->ensurePolished();
        field->setStyleSheet(QString("lineedit-password-character: %1;").arg(show->unicode()));
    }
    layout->addSpacing(2);
    layout->addWidget(field);
    layout->addSpacing(10);
    return field;
}

std::filesystem::path BootstrapperApp::_resource(const std::string& name) const {
    return platform::running_executable().parent_path() / name;
}

void BootstrapperApp::show_error_box(const QString& text) {
    QMessageBox box(QMessageBox::Critical, texts::ERROR_DIALOG_TITLE, text, QMessageBox::Ok, root_);
    box.setAccessibleName(texts::ERROR_DIALOG_TITLE);
    box.exec();
}

}  // namespace talvero::ui
