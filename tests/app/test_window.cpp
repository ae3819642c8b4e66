// The main window's start-up, layout, status bar and divider.
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>
#include <filesystem>

#include "harness.h"

namespace {

using WindowTest = AppTest;

// Maps through the parents up to the top-level window, so widgets that sit in different containers
// can be compared by their x.
int left_of(QWidget* w) { return w->mapTo(w->window(), QPoint(0, 0)).x(); }

TEST_F(WindowTest, LayoutHasItsTextsAndOrder) {
    MediaPlayerApp& a = make_app();
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));

    EXPECT_EQ(a.windowTitle(), "Kinoloom");
    EXPECT_EQ(a.size(), QSize(900, 600));
    EXPECT_EQ(a.minimumSize(), QSize(640, 400));
    // Qt clamps a resize to the minimum size, so asking for 300 x 200 must leave at least 640 x
    // 400.
    a.resize(300, 200);
    EXPECT_GE(a.width(), 640);
    EXPECT_GE(a.height(), 400);
    a.resize(900, 600);

    EXPECT_EQ(a.top_bar().title_label()->text(), "Kinoloom");
    EXPECT_EQ(a.top_bar().title_label()->property("role").toString(), "Title");
    EXPECT_EQ(a.top_bar().info_btn()->text(), "ⓘ");
    EXPECT_EQ(add_btn()->text(), "Add Folder…");
    EXPECT_EQ(remove_btn()->text(), "Remove");
    EXPECT_EQ(a.search_bar().clear_btn()->text(), "✕");
    EXPECT_EQ(a.recent_panel().clear_btn()->text(), "Clear");
    ASSERT_EQ(a.recent_panel().recent_nb()->count(), 2);
    EXPECT_EQ(a.recent_panel().recent_nb()->tabText(0), "Episodes");
    // A single "&" in a tab's text would mark the next character as a shortcut, hence the doubled
    // one.
    EXPECT_EQ(a.recent_panel().recent_nb()->tabText(1), "Shows && Seasons");  // shown as "Shows & Seasons"
    EXPECT_EQ(a.recent_panel().hint()->text(), RecentPanel::EPISODE_HINT);
    EXPECT_EQ(a.recent_panel().hint()->property("role").toString(), "Muted");
    EXPECT_TRUE(a.tree().isHeaderHidden());
    EXPECT_EQ(a.tree().selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(a.tree().menu()->isTearOffEnabled());

    // Neighbours: the info button directly left of the theme button, 4 px
    // apart; "Add Folder…" directly left of "Remove".
    EXPECT_EQ(left_of(a.top_bar().info_btn()) + a.top_bar().info_btn()->width() + 4,
              left_of(a.top_bar().theme_btn()));
    EXPECT_EQ(left_of(add_btn()) + add_btn()->width() + 4, left_of(remove_btn()));
    // The floor is taken from the button's own font, so it holds whatever font the platform picks.
    const int avg = a.top_bar().theme_btn()->fontMetrics().averageCharWidth();
    EXPECT_GE(a.top_bar().theme_btn()->width(), 10 * avg);
    EXPECT_GT(a.top_bar().theme_btn()->width(), a.top_bar().info_btn()->width());

    // The status bar runs along the bottom edge, the whole width.
    const QPoint status_at = a.status_label().mapTo(&a, QPoint(0, 0));
    EXPECT_EQ(status_at.x(), 0);
    EXPECT_EQ(status_at.y() + a.status_label().height(), a.height());
    EXPECT_EQ(a.status_label().width(), a.width());
}

TEST_F(WindowTest, FirstStatusSaysWhetherThePlayerWasFound) {
    make_app();
    EXPECT_EQ(status(), "  Ready");

    // The player is hidden before the second window is built, because the message checked is the
    // one a window starts with.
    hide_player();
    make_app();
    EXPECT_EQ(status(), "  VLC not found — set its location in the ⓘ info window");
}

TEST_F(WindowTest, StatusKeepsTwoLeadingSpaces) {
    MediaPlayerApp& a = make_app();
    a._set_status(QStringLiteral("Hello"));
    EXPECT_EQ(status(), "  Hello");
    a._set_status(QString());
    EXPECT_EQ(status(), "  ");

    // Names in messages may look like markup; they are shown as they are.
    const QString shown = QStringLiteral("  Added /tv/<b>Bold</b> &amp; <i>x</i>");
    // The two leading spaces are cut off here because _set_status() puts them back. Read as
    // markup, the tags would vanish and "&amp;" would shrink to one character, so a size hint at
    // least as wide as the literal text shows that nothing was interpreted.
    a._set_status(shown.mid(2));
    EXPECT_GE(a.status_label().sizeHint().width(), a.status_label().fontMetrics().horizontalAdvance(shown));
}

TEST_F(WindowTest, StatusBarKeepsOneHeightWhateverTheMessage) {
    MediaPlayerApp& a = make_app();
    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    // The height a plain label of the same make gives a line without symbols.
    QLabel plain(QStringLiteral("  Ready"));
    // Font, frame and margin all enter into a label's size hint, so they are matched before the
    // heights are compared.
    plain.setFont(a.status_label().font());
    plain.setFrameStyle(a.status_label().frameStyle());
    plain.setMargin(0);
    const int height = plain.sizeHint().height();
    // "Ready" comes again at the end to show that the height also holds after a message with
    // symbols.
    for (const QString& m :
         {QStringLiteral("Ready"), QStringLiteral("VLC not found — set its location in the ⓘ info window"),
          QStringLiteral("🐱"), QStringLiteral("Ready")}) {
        SCOPED_TRACE(m.toStdString());
        a._set_status(m);
        // A new text only posts a layout request; until it is handled, height() would still be
        // that of the previous message.
        QCoreApplication::processEvents();
        EXPECT_EQ(a.status_label().sizeHint().height(), height);
        EXPECT_EQ(a.status_label().height(), height);
    }
}

TEST_F(WindowTest, DividerIsPlacedOnceAtTwoThirdsOfTheFirstRealWidth) {
    MediaPlayerApp& a = make_app();
    a.paned()._init_sash_once(1);  // not laid out yet: ignored
    EXPECT_FALSE(a.paned().sash_placed());

    a.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&a));
    ASSERT_EQ(a.paned().width(), 884);
    EXPECT_TRUE(a.paned().sash_placed());
    // Two thirds of 884 is 589.33, cut to 589.
    EXPECT_EQ(a.paned().sizes().at(0), 589);

    // The user drags it; later resizes share space 2 : 1 from there and
    // never put it back at two thirds.
    a.paned().setSizes({300, 884 - 300 - a.paned().handleWidth()});
    // A real width this time, but the divider is already placed: a second placement would move it
    // from 300 back to 589.
    a.paned()._init_sash_once(884);
    EXPECT_EQ(a.paned().sizes().at(0), 300);
    a.resize(1200, 600);
    QTest::qWait(0);
    ASSERT_EQ(a.paned().width(), 1184);
    const int first = a.paned().sizes().at(0);
    // The window grew by 300, of which the first pane takes two thirds: 300 + 200 = 500, give or
    // take rounding. Placing it afresh would give 789.
    EXPECT_NEAR(first, 300 + 200, 2);
    EXPECT_NE(first, static_cast<int>(1184 * 2 / 3.0));
    a.resize(900, 600);
    QTest::qWait(0);
    EXPECT_NEAR(a.paned().sizes().at(0), 300, 2);
}

TEST_F(WindowTest, SearchFieldWritesAndEscapeReachTheSearch) {
    MediaPlayerApp& a = make_app();
    a.search_bar()._set_search_text(QStringLiteral("x"));
    EXPECT_EQ(a.search_bar().search_var()->text(), "x");
    // The key goes straight to the field, so the window need not be shown.
    QTest::keyClick(a.search_bar().search_var(), Qt::Key_Escape);
    EXPECT_EQ(a.search_bar().search_var()->text(), "");
}

TEST_F(WindowTest, NothingIsWrittenAtStartOrExit) {
    mkdir("lib");
    make_app();
    EXPECT_EQ(state_json(), "");  // a fresh start saves nothing
    app->session().add_root(path("lib"));
    const std::string saved = state_json();
    // With nothing saved, the comparisons after closing would prove nothing.
    ASSERT_NE(saved, "");
    const auto stamp = std::filesystem::last_write_time(home + "/.bramblestow/state.json");
    app->close();
    // Destroying the window as well covers a write made on close and one made in a destructor.
    app.reset();
    EXPECT_EQ(state_json(), saved);
    // The time stamp catches a rewrite with identical content, which the comparison of the text
    // would miss.
    EXPECT_EQ(std::filesystem::last_write_time(home + "/.bramblestow/state.json"), stamp);
}

}  // namespace
