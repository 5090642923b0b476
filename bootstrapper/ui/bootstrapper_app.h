// The launcher's window: a small fixed-size dark window with one bordered card,
// on the sign-in screen or the progress screen, and the state of one launcher run.
#pragma once

#include "account/identity.h"
#include "account/prefs.h"
#include "common/layout.h"
#include "ui/post_to_ui.h"
#include "ui/window_hooks.h"
#include "update/update_run.h"

#include <QPointer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace talvero::ui {

class LinkLabel;

class BootstrapperApp final : public update::RunReports {
public:
    using Hooks = WindowHooks;

    BootstrapperApp(InstallLayout layout, platform::CredentialStore& store, Hooks hooks = {});
    // Only for a window that no worker can reach any more: the launcher itself
    // ends the process before this runs (run_launcher), as workers are detached.
    ~BootstrapperApp();

    BootstrapperApp(const BootstrapperApp&) = delete;
    BootstrapperApp& operator=(const BootstrapperApp&) = delete;

    // Runs the event loop until the window is destroyed.
    void run();

    // Shell.
    void _center(std::optional<int> w = std::nullopt, std::optional<int> h = std::nullopt);
    void _clear();
    QWidget* _card(std::pair<int, int> pady = {26, 26});
    void _header(QWidget* parent, const std::string& tagline);
    QLineEdit* _entry(QWidget* parent, std::optional<QChar> show = std::nullopt);
    std::filesystem::path _resource(const std::string& name) const;
    void post_to_ui(std::function<void()> fn, int delay_ms = 0) const {
        poster_->post(std::move(fn), delay_ms);
    }

    // Sign-in screen.
    void _build_login_ui();
    void _do_login();
    void _on_login_success(const account::SessionRecord& session);
    void _on_login_error(const std::string& msg);
    void _try_auto_login(const std::string& refresh_token);
    void _open_reset();

    // Progress screen and launch step.
    void _build_update_ui();
    void _set_status(const std::string& text) override;
    void _set_progress(std::int64_t done, std::int64_t total) override;
    void _launch();

    // The update run's other ways back to the window.
    void post_launch(int delay_ms) override;
    void post_error_dialog(const std::string& text) override;
    void post_login_screen() override;
    void post_close(int delay_ms) override;

    const InstallLayout& layout() const { return layout_; }
    account::PrefsStore& prefs() { return prefs_; }

    // The window; null once it is closed.
    QWidget* window() const;

    // The sign-in screen's widgets (valid while that screen shows).
    struct SignInScreen {
        QPointer<QLineEdit> email_entry;
        QPointer<QLineEdit> pass_entry;
        QPointer<QCheckBox> remember_box;
        QPointer<QLabel> error_lbl;
        QPointer<QPushButton> login_btn;
        QPointer<LinkLabel> forgot_btn;
        // The Remember me box's state, readable from the sign-in worker.
        std::atomic<bool> remember_var{true};
    };
    // The progress screen's widgets (valid while that screen shows).
    struct ProgressScreen {
        QPointer<QLabel> status_lbl;
        QPointer<QProgressBar> progress;
    };
    // The session of this run, written on the UI thread before the update worker starts.
    struct Session {
        std::string id_token;
        std::string refresh_token;
        std::string email;
    };
    // What the tests look at and drive.
    struct TestView {
        const SignInScreen& sign_in;
        const ProgressScreen& progress;
        const Session& session;
    };
    TestView test_view() const { return {sign_in_, progress_, session_}; }

private:
    void show_error_box(const QString& text);

    QPointer<QWidget> root_;
    SignInScreen sign_in_;
    ProgressScreen progress_;
    Session session_;

    InstallLayout layout_;
    account::PrefsStore prefs_;
    Hooks hooks_;
    std::shared_ptr<UiPoster> poster_;  // shared with the workers
    // Counts the screens built; a report or a sign-in result is applied only to
    // the screen it was made for, so a sign-in still in flight when its screen was
    // replaced (also by a rebuilt sign-in screen) hands over nothing.
    std::atomic<int> screen_generation_{0};
    bool handed_over_ = false;  // a progress screen is up (until a failed run returns)
    std::shared_ptr<update::UpdateRun> update_run_;  // the latest run; its worker holds it too
};

}  // namespace talvero::ui
