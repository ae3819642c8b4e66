// The About window: its texts, placement, modality and the two VLC buttons.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <functional>

#include "about.h"
#include "appearance.h"
#include "harness.h"
#include "history_share.h"
#include "library_session.h"
#include "vlc_launcher.h"

namespace {

// Drives the About dialog as a user would and reads the outcome back from its labels, the session
// and the files under the home directory. The dialog is opened through the window's own _show_info
// and found by object name, and its buttons are looked up by their visible text. Answers for the
// file and folder choosers are queued in `dialogs` before the click; a click with nothing queued
// counts as cancelled. A closed dialog goes by deferred deletion, so the tests that check this
// deliver that event themselves before they look at their QPointer.
class AboutTest : public AppTest {
protected:
    // findChild returns the first child of that name, so a dialog opened earlier on the same
    // window must be deleted before this is called again. Gives null when there is none.
    QDialog* open(MediaPlayerApp& a) {
        a._show_info();
        return a.findChild<QDialog*>(QStringLiteral("about"));
    }
    // Matches the whole text, the “…” included, and gives null when no button has it.
    static QPushButton* button(QDialog* d, const QString& text) {
        for (auto* b : d->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    static QString vlc_line(QDialog* d) { return d->findChild<QLabel*>(QStringLiteral("vlc_line"))->text(); }
    // Sends the click to the native window and lets Qt route it, so a modal dialog can block it; a
    // click sent straight to the widget would arrive regardless. The window must already be shown,
    // or it may have no window handle.
    static void click_through_window_system(QWidget* w) {
        QWidget* top = w->window();
        QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, w->mapTo(top, w->rect().center()));
    }
};

}  // namespace

// Half of the spare width and a third of the spare height are added to the main window's corner.
// First case: 100 + (900 - 400) / 2 = 350 and 50 + (600 - 300) / 3 = 150. Third: 100 - 51 = 49 and
// 100 - 34 = 66. Fourth: 10 - 50 and 5 - 34 are both negative, so both become 0.
TEST(AboutPosition, CentredAcrossAThirdDownFloorDividedAndClamped) {
    struct Case {
        QRect main;
        QSize about;
        QPoint want;
    } cases[] = {
        {{100, 50, 900, 600}, {400, 300}, {350, 150}},
        {{0, 0, 901, 601}, {400, 300}, {250, 100}},
        {{100, 100, 300, 200}, {401, 300}, {49, 66}},  // floor, not truncation: -50.5 -> -51, -33.3 -> -34
        {{10, 5, 300, 200}, {400, 300}, {0, 0}},       // negative positions go to 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(about_position(c.main, c.about), c.want) << c.main.x() << "," << c.main.y();
}

TEST_F(AboutTest, ShowsItsTextsAndHoldsTheInputOfTheApplication) {
    MediaPlayerApp& a = make_app();
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    QDialog* d = open(a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->windowTitle(), QStringLiteral("About Kinoloom"));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(d->parentWidget(), &a);
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    EXPECT_EQ(d->palette().color(QPalette::Window), a.look().colors()->bg);

    // The labels come in object-tree order, so the indices below also pin the order in which the
    // dialog holds them.
    std::vector<QString> texts;
    for (auto* l : d->findChildren<QLabel*>()) texts.push_back(l->text());
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], QStringLiteral("Kinoloom"));
    EXPECT_EQ(texts[1], QStringLiteral("Version 1.0.0"));
    EXPECT_EQ(texts[2], QStringLiteral("A simple library browser that plays episodes in VLC.\n"
                                       "\n"
                                       "• Add Folder…  builds a browsable tree of your shows.\n"
                                       "• Double-click an episode to play it in VLC.\n"
                                       "• The eye / check icon marks what you've watched;\n"
                                       "   right-click an episode to change its status.\n"
                                       "• Recently Watched: click to reveal, double-click to\n"
                                       "   replay, or Next to play the following episode.\n"
                                       "• Right-click a show or season to mark it 'watching'\n"
                                       "   (yellow eye); find them in the Shows & Seasons tab."));
    EXPECT_EQ(texts[3], QStringLiteral("VLC: ") + QString::fromStdString(path("bin/vlc")));
    EXPECT_EQ(texts[4], QStringLiteral("History on this computer only"));
    EXPECT_NE(button(d, QStringLiteral("Set VLC location…")), nullptr);
    EXPECT_NE(button(d, QStringLiteral("Auto-detect")), nullptr);

    // Close is the default button and has the focus from the start.
    QPushButton* close = button(d, QStringLiteral("Close"));
    EXPECT_TRUE(close->isDefault());
    EXPECT_EQ(d->focusWidget(), close);

    // While it is open the main window takes no click.
    click_through_window_system(a.top_bar().theme_btn());
    EXPECT_EQ(a.session().store().theme(), "light");

    QPointer<QDialog> gone(d);
    close->click();
    // No event loop runs here, so the deletion that closing scheduled has to be delivered by hand
    // before the pointer can read null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    // The same click now switches the theme, which shows that the first was held back by the open
    // dialog and did not just miss the button.
    click_through_window_system(a.top_bar().theme_btn());
    EXPECT_EQ(a.session().store().theme(), "dark");
}

// Escape, Return (its default button) and the window manager's close
// button each close it, wherever the focus is in it.
TEST_F(AboutTest, EscapeReturnAndTheWindowManagerCloseIt) {
    MediaPlayerApp& a = make_app();
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    const struct {
        const char* how;
        std::function<void(QDialog*)> act;
    } cases[] = {
        {"Escape", [](QDialog* d) { QTest::keyClick(d->focusWidget(), Qt::Key_Escape); }},
        {"Escape on another button",
         [](QDialog* d) {
             button(d, QStringLiteral("Auto-detect"))->setFocus(Qt::TabFocusReason);
             QTest::keyClick(d->focusWidget(), Qt::Key_Escape);
         }},
        {"Return", [](QDialog* d) { QTest::keyClick(d->focusWidget(), Qt::Key_Return); }},
        {"the window manager", [](QDialog* d) { d->windowHandle()->close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        QPointer<QDialog> d(open(a));
        ASSERT_TRUE(d);
        c.act(d);
        // Besides making the check below possible, this removes the dialog before the next round,
        // where open could otherwise find the old one by name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(d.isNull());
        EXPECT_TRUE(dialogs->chooser_titles.empty());  // no button but Close was pressed
    }
}

TEST_F(AboutTest, SetAndAutoDetectTheVlcLocation) {
    const std::string other = touch("tools/not-vlc");
    MediaPlayerApp& a = make_app();
    QDialog* d = open(a);
    ASSERT_NE(d, nullptr);
    // The text while no location is set; the line must show it after a cancel and again after a
    // reset.
    const QString automatic = QStringLiteral("VLC: ") + QString::fromStdString(path("bin/vlc"));
    const QString before_status = status();

    // Cancelled: nothing changes, nothing is written.
    button(d, QStringLiteral("Set VLC location…"))->click();
    ASSERT_EQ(dialogs->chooser_titles.size(), 1u);
    EXPECT_EQ(dialogs->chooser_titles[0], QStringLiteral("Select the VLC executable (e.g. vlc.exe)"));
    EXPECT_EQ(vlc_line(d), automatic);
    EXPECT_EQ(status(), before_status);
    EXPECT_TRUE(state_json().empty());

    // Any file is taken, normalised lexically.
    dialogs->files.push_back(path("tools//./x/../not-vlc"));
    button(d, QStringLiteral("Set VLC location…"))->click();
    // Worked out on the text alone: `//` and `.` drop out and `x/..` cancels, though this test
    // never made an x, which leaves tools/not-vlc.
    EXPECT_EQ(a.session().store().vlc_path(), other);
    EXPECT_EQ(vlc_line(d), QStringLiteral("VLC: ") + QString::fromStdString(other));
    EXPECT_EQ(status(), QStringLiteral("  VLC location set"));
    EXPECT_NE(state_json().find("not-vlc"), std::string::npos);

    button(d, QStringLiteral("Auto-detect"))->click();
    EXPECT_EQ(a.session().store().vlc_path(), "");
    EXPECT_EQ(vlc_line(d), automatic);
    EXPECT_EQ(status(), QStringLiteral("  VLC location reset to auto-detect"));

    // Written again even when there was nothing to reset.
    std::filesystem::remove(home + "/.bramblestow/state.json");
    hide_player();
    button(d, QStringLiteral("Auto-detect"))->click();
    // The state file was removed above, so its coming back proves that the click wrote it,
    // although the stored path was already empty.
    EXPECT_FALSE(state_json().empty());
    // A VLC installed in a fixed place is found without the stand-in.
    if (!vlc_launcher::find_vlc()) {
        EXPECT_EQ(vlc_line(d), QStringLiteral("VLC: not found — install it or set the location below"));
    }
    // The whole line shows, wrapped at 340 px at most.
    auto* line = d->findChild<QLabel*>(QStringLiteral("vlc_line"));
    EXPECT_LE(line->width(), 340);
    // The label must be at least as tall as its text needs at this width, or the last lines would
    // be cut off.
    EXPECT_GE(line->height(), line->heightForWidth(line->width()));

    // Also a name wider than the line, broken inside itself: at least one
    // line per 340 px of the name, and one for what comes before it.
    const std::string name(150, 'x');
    dialogs->files.push_back(touch("tools/" + name));
    button(d, QStringLiteral("Set VLC location…"))->click();
    const QFontMetrics fm = line->fontMetrics();
    EXPECT_LE(line->width(), 340);
    // The division drops the remainder: a name 1000 px wide gives 1000 / 340 = 2, plus 1, so at
    // least 3 line spacings.
    EXPECT_GE(line->height(),
              fm.lineSpacing() * (fm.horizontalAdvance(QString::fromStdString(name)) / 340 + 1));
}

TEST_F(AboutTest, SharesTheHistoryThroughAFolderAndStops) {
    mkdir("TV/Show");
    const std::string share =
        mkdir("Sync/a folder whose name is long enough to need a second line of its own");
    // Written before the window is made, so that TV is already a library folder when the share
    // folders are tried.
    write_state(R"({"roots": [")" + path("TV") + R"("]})");
    MediaPlayerApp& a = make_app();
    QDialog* d = open(a);
    ASSERT_NE(d, nullptr);
    // Holds d by reference and looks the label up anew each time, so it follows d when that is
    // pointed at the second window's dialog.
    const auto line = [&] { return d->findChild<QLabel*>(QStringLiteral("history_line")); };
    const QSize before = d->size();
    EXPECT_EQ(line()->text(), QStringLiteral("History on this computer only"));
    // isVisibleTo asks whether the button itself is hidden within the dialog, whatever the state
    // of the windows around it.
    EXPECT_FALSE(button(d, QStringLiteral("Stop sharing"))->isVisibleTo(d));

    // Cancelled: still this computer only, nothing written.
    button(d, QStringLiteral("Share history…"))->click();
    ASSERT_EQ(dialogs->chooser_titles.size(), 1u);
    EXPECT_EQ(dialogs->chooser_titles[0], QStringLiteral("Choose a folder to share your history through"));
    EXPECT_EQ(a.session().history().folder(), "");
    EXPECT_TRUE(std::filesystem::is_empty(share));

    // A folder of the library is refused: nothing is ever written there.
    dialogs->directories.push_back(path("TV/Show"));
    button(d, QStringLiteral("Share history…"))->click();
    ASSERT_EQ(dialogs->errors.size(), 1u);
    EXPECT_EQ(dialogs->errors[0].title, QStringLiteral("Share history"));
    EXPECT_TRUE(std::filesystem::is_empty(path("TV/Show")));
    EXPECT_EQ(line()->text(), QStringLiteral("History on this computer only"));

    dialogs->directories.push_back(share);
    button(d, QStringLiteral("Share history…"))->click();
    EXPECT_EQ(line()->text(), QStringLiteral("History shared through ") + QString::fromStdString(share));
    EXPECT_TRUE(button(d, QStringLiteral("Stop sharing"))->isVisibleTo(d));
    EXPECT_LE(line()->width(), 340);
    EXPECT_GT(line()->height(), line()->fontMetrics().height());  // the long path wraps
    EXPECT_GT(d->height(), before.height());                      // and the window grows to fit
    EXPECT_EQ(d->minimumSize(), d->maximumSize());
    // Kept per computer, beside the state file and apart from it.
    std::string setting;
    ASSERT_TRUE(history::files::read_small(home + "/.bramblestow/history-share", setting));
    EXPECT_EQ(setting, share + "\n");
    EXPECT_EQ(state_json().find("Sync"), std::string::npos);

    // A new window takes it up again.
    a.close();
    MediaPlayerApp& b = make_app();
    // The test gives b no folder: it must have read the setting that a left on disk.
    EXPECT_EQ(b.session().history().folder(), share);
    d = open(b);
    EXPECT_EQ(line()->text(), QStringLiteral("History shared through ") + QString::fromStdString(share));
    button(d, QStringLiteral("Stop sharing"))->click();
    EXPECT_EQ(line()->text(), QStringLiteral("History on this computer only"));
    EXPECT_FALSE(button(d, QStringLiteral("Stop sharing"))->isVisibleTo(d));
    // Stopping deletes the setting file, so nothing is left for the next window to take up.
    EXPECT_FALSE(std::filesystem::exists(home + "/.bramblestow/history-share"));
    EXPECT_EQ(b.session().history().folder(), "");
}
