// The window in process, on the offscreen platform: its screens, focus rules,
// sign-in states, reports and the launch step.
#include "common/deployment.h"
#include "common/errors.h"
#include "common/json_form.h"
#include "ui/bootstrapper_app.h"
#include "ui/link_label.h"
#include "ui/palette.h"

#include "identity_standin.h"
#include "memory_credential_store.h"
#include "spin.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace talvero::ui {
namespace {

using test::spin_for;
using test::spin_until;

// A loopback port with nothing listening: connections are refused at once.
int closed_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port passed to bind is 0 and the kernel picks a free one; getsockname then
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads this as the room available and overwrites it with the size used, so it has
    // to be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    // sin_port is in network byte order; without the swap, 8080 (0x1F90) would read as 36895
    // (0x901F) on a little-endian machine.
    return ntohs(a.sin_port);
}

// Watches for the next modal box from inside whatever event loop runs it (a box
// runs its own), keeps its title and text, lets `on_box` look at the window behind
// it, and closes it.
class BoxCloser {
public:
    // Starts polling as soon as it is built, every 10 ms. The connection belongs to timer_, so it
    // ends with the closer and the captured `this` can't outlive it.
    explicit BoxCloser(std::function<void()> on_box = {}) : on_box_(std::move(on_box)) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // No box yet, or some other modal widget is active: leave the timer running and look
            // again at the next tick.
            if (!box) return;
            // Stopped before on_box_ runs, so a callback that processes events can't bring this
            // handler in a second time for the same box.
            timer_.stop();
            text = box->windowTitle() + "|" + box->text();
            if (on_box_) on_box_();
            // Ends the box's own event loop. text is filled in by then, so a test that waits for
            // `done` can read it at once.
            box->done(QMessageBox::Ok);
            done = true;
        });
        timer_.start(10);
    }
    QString text;
    bool done = false;

private:
    QTimer timer_;
    std::function<void()> on_box_;
};

// Gives each test its own install directory, an in-memory credential store and hooks that only
// record. A test changes prefs, hooks_ or the deployment first and calls make_app() afterwards,
// since the window takes them up when it is built; from there it drives the window through
// test_view(), the post_ calls and the event loop.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart, and the counter does the
        // same for tests within one process, as in talvero-ui-4711-0 and talvero-ui-4711-1.
        base_ = fs::temp_directory_path() /
                ("talvero-ui-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(base_);
        layout_ = InstallLayout::under(base_);
        create_install_dir(layout_);
        Deployment d = Deployment::compiled();
        d.website_url = "https://t.example";
        // Sign-in and storage requests go to a port that refuses them, so a test that does send
        // one gets a quick network failure and never reaches a real service.
        const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
        d.identity_toolkit_url = dead;
        d.secure_token_url = dead;
        d.storage_url = dead;
        set_deployment(d);
        store_ = platform::make_memory_credential_store();
        // Answers false, as when no browser could be opened, so the reset link is tested on its
        // harder path.
        hooks_.open_url = [this](const std::string& url) {
            opened_.push_back(url);
            return false;
        };
        // Records the call before throwing, so launched_ also holds an attempt that launch_error_
        // makes fail.
        hooks_.launch = [this](const std::string& id, const std::string& refresh,
                               const std::string& email) {
            launched_.push_back(id + "|" + refresh + "|" + email);
            if (launch_error_) throw FileNotFound(*launch_error_);
        };
        // Counts the hand-over and does nothing more. No update runs, and each test posts the
        // reports, errors or launch it wants to see.
        hooks_.start_update = [this](BootstrapperApp&) { ++updates_started_; };
    }
    void TearDown() override {
        // The app was built on *store_ and layout_, so it goes first, and its directory is removed
        // only once nothing uses it.
        app_.reset();
        // With an error code, remove_all reports a leftover file here instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // Builds and shows the window, then handles the pending events so that size and focus are
    // settled. A second call replaces the app, which leaves the reference returned by the first
    // one dangling.
    BootstrapperApp& make_app() {
        app_ = std::make_unique<BootstrapperApp>(layout_, *store_, hooks_);
        app_->window()->show();
        QApplication::processEvents();
        return *app_;
    }
    // Writes the file directly, past the credential store, so a record set up this way has no
    // remembered token unless the test puts one in.
    void write_prefs(const nlohmann::ordered_json& j) {
        write_json_file_in_place(layout_.prefs_file, j);
    }

    // Static because each test runs in a fresh fixture object; a plain member would start at 0
    // every time.
    static inline int counter_ = 0;
    fs::path base_;
    InstallLayout layout_;
    std::unique_ptr<platform::CredentialStore> store_;
    BootstrapperApp::Hooks hooks_;
    std::vector<std::string> opened_;
    std::vector<std::string> launched_;
    // Empty means the launch succeeds; a value becomes the text of the FileNotFound thrown by the
    // launch hook.
    std::optional<std::string> launch_error_;
    int updates_started_ = 0;
    // Declared last, so it is destroyed before the hooks, store and layout it was built with, even
    // without TearDown.
    std::unique_ptr<BootstrapperApp> app_;
};

TEST_F(WindowTest, SignInScreenHasItsWidgetsTextsAndSize) {
    auto& app = make_app();
    EXPECT_EQ(app.window()->windowTitle(), "Talvero");
    EXPECT_EQ(app.window()->size(), QSize(420, 460));
    EXPECT_EQ(app.window()->minimumSize(), app.window()->maximumSize());  // not resizable
    EXPECT_TRUE(app.test_view().sign_in.remember_box->isChecked());
    // The check box and the flag are separate, so both are checked: the flag has to agree with the
    // box before anyone has clicked it.
    EXPECT_TRUE(app.test_view().sign_in.remember_var.load());
    EXPECT_EQ(app.test_view().sign_in.login_btn->text(), "Sign In");
    EXPECT_TRUE(app.test_view().sign_in.login_btn->isEnabled());
    EXPECT_TRUE(app.test_view().sign_in.error_lbl->text().isEmpty());
    EXPECT_EQ(app.test_view().sign_in.forgot_btn->text(), "Forgot your password?");
    EXPECT_EQ(app.test_view().sign_in.pass_entry->echoMode(), QLineEdit::Password);
    EXPECT_EQ(
        app.test_view().sign_in.pass_entry->style()->styleHint(
            QStyle::SH_LineEdit_PasswordCharacter, nullptr, app.test_view().sign_in.pass_entry),
        0x2022);
    // What the field shows, not only what the style would say.
    app.test_view().sign_in.pass_entry->setText("pw 1");
    // Four characters typed, four bullets shown; the space in "pw 1" is masked like the rest.
    EXPECT_EQ(app.test_view().sign_in.pass_entry->displayText(), QString(4, QChar(0x2022)));
    app.test_view().sign_in.pass_entry->clear();

    QStringList texts;
    // The search goes through all nested children, and contains() below compares whole texts, so
    // the spaced-out captions have to match space for space.
    for (auto* l : app.window()->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains("Talvero"));
    EXPECT_TRUE(texts.contains("S I G N   I N   T O   C O N T I N U E"));
    EXPECT_TRUE(texts.contains("E M A I L"));
    EXPECT_TRUE(texts.contains("P A S S W O R D"));

    // The content frame is 420 - 2x22 - 2x1 - 2x32 = 310 px wide.
    auto* content = app.window()->findChild<QWidget*>("content");
    ASSERT_NE(content, nullptr);
    // The field and the button below have the same width as the frame, so neither has a side
    // margin of its own.
    EXPECT_EQ(content->width(), 310);
    EXPECT_EQ(app.test_view().sign_in.email_entry->width(), 310);
    EXPECT_EQ(app.test_view().sign_in.login_btn->width(), 310);
}

TEST_F(WindowTest, FocusAndEmailComeFromTheRememberedAccount) {
    {
        // Scoped so that this reference is gone before the second make_app() destroys the app
        // behind it.
        auto& app = make_app();
        EXPECT_EQ(app.window()->focusWidget(), app.test_view().sign_in.email_entry.data());
        EXPECT_TRUE(app.test_view().sign_in.email_entry->text().isEmpty());
    }
    // Written between the two windows: the first has shown the state with no record, and the
    // second has to pick up the address as it is built.
    write_prefs({{"email", "ana@firma.ro"}});
    auto& app = make_app();
    EXPECT_EQ(app.test_view().sign_in.email_entry->text(), "ana@firma.ro");
    // With the address filled in, the password is the next thing to type, so the focus moves on to
    // that field.
    EXPECT_EQ(app.window()->focusWidget(), app.test_view().sign_in.pass_entry.data());
}

TEST_F(WindowTest, TabOrderRunsThroughTheFormInOrder) {
    auto& app = make_app();
    QWidget* expected[] = {app.test_view().sign_in.pass_entry, app.test_view().sign_in.remember_box,
                           app.test_view().sign_in.login_btn, app.test_view().sign_in.forgot_btn};
    QWidget* w = app.test_view().sign_in.email_entry;
    for (QWidget* next : expected) {
        // Step off the current control first, then skip whatever Tab passes over: the focus chain
        // also links labels and frames, which lack the TabFocus bit.
        w = w->nextInFocusChain();
        while (w && !(w->focusPolicy() & Qt::TabFocus)) w = w->nextInFocusChain();
        EXPECT_EQ(w, next);
    }
    for (auto* control : std::initializer_list<QWidget*>{
             app.test_view().sign_in.email_entry, app.test_view().sign_in.pass_entry,
             app.test_view().sign_in.remember_box, app.test_view().sign_in.login_btn,
             app.test_view().sign_in.forgot_btn}) {
        // A screen reader announces this name, and the line edits have no caption text of their
        // own to fall back on.
        EXPECT_FALSE(control->accessibleName().isEmpty());
    }
}

// How often a colour appears in a widget's picture, allowing a little for blending.
int pixels_near(QWidget* w, const char* colour) {
    // The picture is in device pixels, so at 200 % scale the same widget gives four times the
    // count. Compare the result with zero, not with a fixed number.
    const QImage image = w->grab().toImage();
    const QColor want(colour);
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The three channel differences are added up: 4 + 4 + 4 = 12 still counts as the
            // colour, 5 + 4 + 4 = 13 does not.
            if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                    std::abs(c.blue() - want.blue()) <=
                12) {
                ++n;
            }
        }
    }
    return n;
}

TEST_F(WindowTest, KeyboardFocusShowsTheFocusCueNotThePointerColours) {
    // The pointer colours belong to the pointer: reaching Sign In or the reset
    // link with Tab keeps their colours and adds the toolkit's focus cue.
    auto& app = make_app();
    // A pointer resting over a control would bring up its hover colour and spoil the count of zero
    // below.
    QCursor::setPos(app.window()->mapToGlobal(QPoint(2, 2)));  // over nothing that reacts
    struct Case {
        const char* name;
        QWidget* before;  // Tab from here reaches the control
        QWidget* control;
        const char* colour;        // its own colour, with and without the focus
        const char* hover_colour;  // the pointer's colour, never shown by the focus
    };
    const Case cases[] = {
        {"Sign In", app.test_view().sign_in.remember_box, app.test_view().sign_in.login_btn, C_BTN,
         C_BTN_HOV},
        {"reset link", app.test_view().sign_in.login_btn, app.test_view().sign_in.forgot_btn,
         C_MUTED, C_PINK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.before->setFocus();
        QApplication::processEvents();
        // Taken while `before` holds the focus, as the picture to compare with once Tab has moved
        // it.
        const QImage unfocused = c.control->grab().toImage();
        // A real Tab key, not setFocus(): styles may draw the focus cue only after the keyboard
        // has been used to move the focus.
        QTest::keyClick(c.before, Qt::Key_Tab);
        QApplication::processEvents();
        // Stops here if the focus went elsewhere, since the pictures below would then say nothing
        // about the focus cue.
        ASSERT_TRUE(c.control->hasFocus());
        EXPECT_EQ(pixels_near(c.control, c.hover_colour), 0);
        EXPECT_GT(pixels_near(c.control, c.colour), 0);
        EXPECT_NE(c.control->grab().toImage(), unfocused) << "no focus cue drawn";
    }
}

TEST_F(WindowTest, EmptyFieldsAreRefusedWithoutARequest) {
    auto& app = make_app();
    struct Case {
        const char* email;
        const char* password;
    };
    // No address, an address of blanks only, which counts as empty after trimming, and no
    // password.
    const Case cases[] = {{"", "pw"}, {"   ", "pw"}, {"a@b.ro", ""}};
    for (const auto& c : cases) {
        app.test_view().sign_in.email_entry->setText(c.email);
        app.test_view().sign_in.pass_entry->setText(c.password);
        // Cleared each round, so the message left by the previous case can't satisfy this one.
        app.test_view().sign_in.error_lbl->clear();
        QTest::keyClick(app.test_view().sign_in.pass_entry, Qt::Key_Return);
        EXPECT_EQ(app.test_view().sign_in.error_lbl->text(), "Enter email and password.")
            << c.email << "/" << c.password;
        // A sign-in under way disables the button, so an enabled one shows that none was started.
        EXPECT_TRUE(app.test_view().sign_in.login_btn->isEnabled());
    }
}

TEST_F(WindowTest, EnterSignsInFromThePasswordFieldOnly) {
    auto& app = make_app();
    // The blanks around both values are there to show, at the end, that the fields keep exactly
    // what was typed.
    app.test_view().sign_in.email_entry->setText("  ana@firma.ro  ");
    app.test_view().sign_in.pass_entry->setText(" secret ");
    // Enter in the email field does nothing, although both fields are filled and a sign-in could
    // start.
    QTest::keyClick(app.test_view().sign_in.email_entry, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_TRUE(app.test_view().sign_in.login_btn->isEnabled());
    EXPECT_EQ(app.test_view().sign_in.login_btn->text(), "Sign In");

    QTest::keyClick(app.test_view().sign_in.pass_entry, Qt::Key_Return);
    // Disabled at once, before the request goes out; a second Enter starts nothing.
    EXPECT_FALSE(app.test_view().sign_in.login_btn->isEnabled());
    EXPECT_EQ(app.test_view().sign_in.login_btn->text(), "Signing in…");
    QTest::keyClick(app.test_view().sign_in.pass_entry, Qt::Key_Return);

    // Nothing listens: the worker's failure comes back on the error line.
    ASSERT_TRUE(spin_until([&] { return app.test_view().sign_in.login_btn->isEnabled(); }, 20000));
    EXPECT_EQ(app.test_view().sign_in.login_btn->text(), "Sign In");
    EXPECT_EQ(app.test_view().sign_in.error_lbl->text(),
              "No internet connection. Please check your network and try again.");
    EXPECT_EQ(app.test_view().sign_in.pass_entry->text(),
              " secret ");  // both fields keep their contents
    EXPECT_EQ(app.test_view().sign_in.email_entry->text(), "  ana@firma.ro  ");
}

TEST_F(WindowTest, EnterOnTheFocusedButtonSignsInLikeAClick) {
    auto& app = make_app();
    app.test_view().sign_in.login_btn->setFocus();
    QTest::keyClick(app.test_view().sign_in.login_btn, Qt::Key_Return);
    // Both fields are still empty, so this message is enough to show that the button's action ran,
    // with no request needed.
    EXPECT_EQ(app.test_view().sign_in.error_lbl->text(), "Enter email and password.");
}

TEST_F(WindowTest, ResetLinkOpensTheSiteAndSaysSo) {
    auto& app = make_app();
    app.test_view().sign_in.email_entry->setText(" ana+x@firma.ro ");
    QTest::mouseClick(app.test_view().sign_in.forgot_btn, Qt::LeftButton);
    ASSERT_EQ(opened_.size(), 1u);
    // The address is trimmed and then percent-encoded. The plus has to become %2B, because a bare
    // + in a query is commonly read as a space.
    EXPECT_EQ(opened_[0], "https://t.example/?resetare=1&email=ana%2Bx%40firma.ro");
    // The browser failing to open changes nothing: the message still shows.
    EXPECT_EQ(app.test_view().sign_in.error_lbl->text(),
              "We opened the website — reset your password there, then come back and sign in with "
              "the new one.");
}

TEST_F(WindowTest, HandOverHappensOnceAndWritesTheSessionFile) {
    auto& app = make_app();
    account::SessionRecord s{"uid-1", "ana@firma.ro", "id.tok.en", "refresh-1"};
    app._on_login_success(s);
    app._on_login_success({"uid-2", "b@c.ro", "x.y.z", "refresh-2"});  // the other sign-in, later
    // The second success is dropped whole: one update start, and the session below still holds the
    // first account's values.
    EXPECT_EQ(updates_started_, 1);
    EXPECT_EQ(app.test_view().session.email, "ana@firma.ro");
    EXPECT_EQ(app.test_view().session.refresh_token, "refresh-1");
    // The progress screen is 200 px lower than the sign-in screen (460 to 260) at the same width.
    EXPECT_EQ(app.window()->size(), QSize(420, 260));
    ASSERT_TRUE(app.test_view().progress.status_lbl);
    EXPECT_EQ(app.test_view().progress.status_lbl->text(), "Checking for updates…");
    EXPECT_EQ(app.test_view().progress.progress->value(), 0);

    std::ifstream in(layout_.data_dir / "session.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Compared as exact text, so member order and spacing count. The ID token is not among the
    // members; it reaches the app through the launch hook.
    EXPECT_EQ(
        text,
        R"({"uid": "uid-1", "email": "ana@firma.ro", "refresh_token": "refresh-1", "photo_url": ""})");
}

TEST_F(WindowTest, OneHandOverPerScreenWhicheverSignInsSucceed) {
    // The automatic sign-in answers first and hands over; that run fails and
    // brings the sign-in screen back while the manual sign-in typed on the first
    // screen is still in flight. Its late success belongs to a screen that is gone.
    using namespace std::chrono_literals;
    // The delays fix the order: the renewal answers after about 300 ms and its run fails, while
    // the typed sign-in is not answered until about 1500 ms, when the first screen has gone.
    talvero::test::IdentityStandIn idp({.renewal_delay = 300ms, .sign_in_delay = 1500ms});
    // Replaces the dead addresses from SetUp, and has to come before make_app() starts the
    // automatic sign-in.
    set_deployment(idp.deployment());
    // Saved through PrefsStore and not write_prefs, so the token lands in the credential store as
    // after a remembered sign-in and the window renews it by itself.
    account::PrefsStore(layout_.prefs_file, *store_)
        .save_prefs({{"email", "ana@firma.ro"}, {"refresh_token", "remembered"}});
    hooks_.start_update = [this](BootstrapperApp& app) {
        // Only the first hand-over fails. A wrongly accepted second one would merely raise the
        // count to 2, which the check further down catches.
        if (++updates_started_ == 1) {
            app.post_error_dialog("We couldn't finish updating Talvero.");
            app.post_login_screen();
        }
    };
    auto& app = make_app();
    app.test_view().sign_in.pass_entry->setText("secret");
    QTest::mouseClick(app.test_view().sign_in.login_btn, Qt::LeftButton);
    ASSERT_FALSE(app.test_view().sign_in.login_btn->isEnabled());

    BoxCloser closer;
    ASSERT_TRUE(spin_until([&] { return closer.done; }, 10000));
    ASSERT_TRUE(spin_until([&] { return idp.sign_ins() == 1; }, 10000));
    spin_for(500);
    EXPECT_EQ(idp.renewals(), 1);
    EXPECT_EQ(updates_started_, 1);
    // The rebuilt screen stays as it was built: ready, no message.
    ASSERT_TRUE(app.test_view().sign_in.login_btn);
    EXPECT_TRUE(app.test_view().sign_in.login_btn->isEnabled());
    EXPECT_EQ(app.test_view().sign_in.login_btn->text(), "Sign In");
    EXPECT_TRUE(app.test_view().sign_in.error_lbl->text().isEmpty());
    EXPECT_EQ(app.window()->size(), QSize(420, 460));
}

// The label shows `text` whole: laid out with the label's own font and flags, the
// text needs no more room than the label's contents, and the label lies inside
// the content frame, above `below` (which stays inside the frame too).
void expect_shown_whole(QLabel* label, QWidget* below, const QString& text) {
    SCOPED_TRACE(text.toStdString());
    label->setText(text);
    // Layout requests are posted events, and handling one can post another for an outer layout, so
    // a single pass may measure the label before it has its final size.
    QApplication::processEvents();
    QApplication::processEvents();
    const QRect room = label->contentsRect();
    // The same flags the label draws with; without the wrap flag a long message would be measured
    // as one line.
    const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
    // Placed inside `room` by the alignment. Text that needs more lines than fit gives a rectangle
    // reaching past `room`, and contains() fails.
    const QRect needed = QFontMetrics(label->font()).boundingRect(room, flags, text);
    EXPECT_TRUE(room.contains(needed))
        << "needs " << needed.width() << " x " << needed.height() << " at " << needed.x()
        << ", has " << room.width() << " x " << room.height();
    const QWidget* frame = label->parentWidget();
    EXPECT_TRUE(frame->rect().contains(label->geometry()));
    EXPECT_TRUE(frame->rect().contains(below->geometry()));
    // QRect's bottom() is the last row inside: a label at y 10 with height 20 ends at 29, so a
    // neighbour starting at 30 passes and one at 29 overlaps.
    EXPECT_LT(label->geometry().bottom(), below->geometry().top());
}

TEST_F(WindowTest, EveryStatusAndErrorTextShowsWhole) {
    // Registered a second time at 200 % display scale (QT_SCALE_FACTOR=2).
    const char* statuses[] = {
        "Checking for updates…",
        "Downloading the new version…",
        "Installing the new version…",
        "Getting the latest improvements…",
        "Optimizing for faster startup… (only after updates)",
        "Almost done…",
        "Starting Talvero…",
        "Update skipped — starting your current version…",
        "Talvero is still running — close it to finish the update…",
        "Talvero is already running.",
    };
    const char* errors[] = {
        "Enter email and password.",
        "Incorrect email or password.",
        "Email not found.",
        "Wrong password.",
        "This account has been disabled. Contact the person who set it up for you.",
        "Too many attempts. Try later.",
        "The server is not responding. Please try again.",
        "No internet connection. Please check your network and try again.",
        "The sign-in service sent an incomplete reply. Please try again.",
        "LOGIN_FAILED",
        "We opened the website — reset your password there, then come back and sign in with the "
        "new one.",
    };
    auto& app = make_app();
    for (const char* text : errors) {
        expect_shown_whole(app.test_view().sign_in.error_lbl, app.test_view().sign_in.login_btn,
                           QString::fromUtf8(text));
        // A message that wraps takes height from the same fixed window, so the reset link must not
        // be pushed out of its frame either.
        EXPECT_TRUE(app.test_view().sign_in.forgot_btn->parentWidget()->rect().contains(
            app.test_view().sign_in.forgot_btn->geometry()));
    }
    // Switches to the progress screen; status_lbl and the bar used below belong to it.
    app._on_login_success({"u", "e@x.ro", "a.b.c", "r"});
    for (const char* text : statuses) {
        expect_shown_whole(app.test_view().progress.status_lbl, app.test_view().progress.progress,
                           QString::fromUtf8(text));
        // A status on two lines must not squeeze the bar to make room for itself.
        EXPECT_EQ(app.test_view().progress.progress->height(), 6);
    }
}

TEST_F(WindowTest, ReportsReachTheProgressScreenInOrder) {
    auto& app = make_app();
    app._on_login_success({"u", "e@x.ro", "a.b.c", "r"});
    std::vector<int> values;
    struct Case {
        std::int64_t done, total;
        int want;
    };
    // The percentage is cut, not rounded: 2 of 3 is 66.7 and shows 66. A total of 0 leaves the bar
    // at 66, 0 of 5 takes it back to 0, and 9 of 3 would be 300 but stops at 100.
    const Case cases[] = {{1, 3, 33},      {2, 3, 66}, {0, 0, 66},
                          {100, 100, 100}, {0, 5, 0},  {9, 3, 100}};
    for (const auto& c : cases) {
        // Called from another thread, as a worker would. The join comes before any event is
        // processed, so a report that waited for the window's thread would hang here; it has to be
        // queued.
        std::thread([&] { app._set_progress(c.done, c.total); }).join();
        ASSERT_TRUE(
            spin_until([&] { return app.test_view().progress.progress->value() == c.want; }, 2000))
            << c.done << "/" << c.total << " shows " << app.test_view().progress.progress->value();
    }
    std::thread([&] { app._set_status("Downloading the new version…"); }).join();
    EXPECT_TRUE(spin_until([&] {
        return app.test_view().progress.status_lbl->text() == "Downloading the new version…";
    }));
}

TEST_F(WindowTest, FailedRunShowsTheDialogThenTheSignInScreenAgain) {
    write_prefs({{"email", "ana@firma.ro"}});
    auto& app = make_app();
    // Both are changed from their defaults, so the checks further down can tell a rebuilt screen
    // from the old one brought back.
    app.test_view().sign_in.remember_box->setChecked(false);
    app.test_view().sign_in.pass_entry->setText("typed");
    app._on_login_success({"u", "ana@firma.ro", "a.b.c", "r"});
    const std::string details =
        "We couldn't finish updating Talvero.\nPlease check your internet connection and try "
        "again.\n\n"
        "Details: Manifestul semnat lipsește de pe server.";
    // Both calls only queue their work. Nothing is shown until spin_until runs the loop, so the
    // closer below is ready in time.
    app.post_error_dialog(details);
    app.post_login_screen();
    // The sign-in screen is rebuilt behind the open dialog.
    bool login_behind_box = false;
    // Runs while the box is still open, the only moment that can show the new screen already
    // standing behind it.
    BoxCloser closer([&] { login_behind_box = bool(app.test_view().sign_in.login_btn); });
    ASSERT_TRUE(spin_until([&] { return closer.done; }));
    const QString box = closer.text;
    EXPECT_EQ(box.toStdString(), "Something went wrong|" + details);
    EXPECT_TRUE(login_behind_box);
    ASSERT_TRUE(app.test_view().sign_in.login_btn);
    EXPECT_EQ(app.window()->size(), QSize(420, 460));
    EXPECT_TRUE(app.test_view().sign_in.remember_box->isChecked());
    EXPECT_TRUE(app.test_view().sign_in.pass_entry->text().isEmpty());
    EXPECT_EQ(app.test_view().sign_in.email_entry->text(), "ana@firma.ro");
    // A report from the finished run no longer touches anything.
    app._set_status("late");
    // Delivers the late report while no progress screen exists.
    QApplication::processEvents();
    // A new sign-in hands over again.
    app._on_login_success({"u", "ana@firma.ro", "a.b.c", "r2"});
    // The limit of one hand-over belongs to the screen: the rebuilt one may hand over again, which
    // takes the count from 1 to 2.
    EXPECT_EQ(updates_started_, 2);
}

TEST_F(WindowTest, LaunchStartsTheAppAndClosesTheWindowASecondLater) {
    auto& app = make_app();
    app._on_login_success({"u", "e@x.ro", "id.tok.en", "ref"});
    // The hand-over has already written this file. Without it, the launch step has to write its
    // own.
    fs::remove(layout_.data_dir / "session.json");
    // Becomes null when the window is destroyed, so it can be tested after the app has let the
    // window go.
    QPointer<QWidget> root = app.window();
    QElapsedTimer t;
    // Started before the launch is posted, so the measured time can't come out shorter than the
    // real delay.
    t.start();
    app.post_launch(0);
    ASSERT_TRUE(spin_until([&] { return !launched_.empty(); }));
    EXPECT_EQ(launched_[0], "id.tok.en|ref|e@x.ro");
    // The fallback session file, without uid.
    std::ifstream in(layout_.data_dir / "session.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"email": "e@x.ro", "refresh_token": "ref", "photo_url": ""})");
    // The window is still there once the app has been started; only the later timer closes it.
    EXPECT_TRUE(root);
    ASSERT_TRUE(spin_until([&] { return !root; }, 4000));
    EXPECT_GE(t.elapsed(), 1000);
}

TEST_F(WindowTest, LaunchFailureShowsTheErrorBoxAndKeepsTheWindow) {
    auto& app = make_app();
    app._on_login_success({"u", "e@x.ro", "a.b.c", "r"});
    // Has to come back unchanged after "Details: " in the box, line break included.
    launch_error_ = "Runtime not found:\n/x/runtime/python.exe";
    BoxCloser closer;
    app.post_launch(0);
    ASSERT_TRUE(spin_until([&] { return closer.done; }));
    const QString box = closer.text;
    EXPECT_EQ(box.toStdString(),
              "Something went wrong|Talvero could not start.\nPlease try again — if it keeps "
              "happening, contact "
              "support.\n\nDetails: Runtime not found:\n/x/runtime/python.exe");
    // Longer than the one second after which a successful launch closes the window, so a close
    // wrongly scheduled here would have happened by now.
    spin_for(1300);
    EXPECT_TRUE(app.window());
    EXPECT_TRUE(app.test_view().progress.status_lbl);
}

}  // namespace
}  // namespace talvero::ui
