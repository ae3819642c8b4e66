// The window by keyboard and as a screen reader gets it: the Recently
// Watched rows in the Tab order, their keys, the shortcuts of the window,
// the focus drawn on buttons and the search field, the first run's hint,
// rows that line up, the tooltips of library folders and recent titles.
#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <functional>
#include <set>

#include "appearance.h"
#include "folder_rows.h"
#include "harness.h"
#include "panel_rows.h"
#include "theme.h"
#include "widgets.h"

namespace {

class KeyboardTest : public AppTest {
protected:
    // Two seasons; e1 and e2 of S1 played (e2 last, so first), b1 of S2
    // played too. Only e1 has a next episode left.
    void SetUp() override {
        AppTest::SetUp();
        for (const char* f : {"lib/Show/S1/e1.mkv", "lib/Show/S1/e2.mkv", "lib/Show/S2/b1.mkv"}) touch(f);
        write_state(R"({"recent": [")" + path("lib/Show/S1/e2.mkv") + R"(", ")" + path("lib/Show/S1/e1.mkv") +
                    R"(", ")" + path("lib/Show/S2/b1.mkv") + R"("], "roots": [")" + path("lib") +
                    R"("], "watching": [")" + path("lib/Show/S1") + R"(", ")" + path("lib/Show/S2") +
                    R"("]})");
        make_app();
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    }
    RecentPanel& panel() const { return app->recent_panel(); }
    QWidget* focus() const { return QApplication::focusWidget(); }
    void press(int k, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(focus(), static_cast<Qt::Key>(k), mods);
    }
    std::vector<QWidget*> episodes() { return panel_rows(panel().ep_inner()); }
    QPushButton* next_of(int row) { return row_button(episodes()[static_cast<std::size_t>(row)]); }
    // Which Episodes rows show the keyboard's ring.
    std::vector<int> rings(QWidget* inner) {
        std::vector<int> out;
        const auto rows = panel_rows(inner);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (auto* r = dynamic_cast<PanelRow*>(rows[i]); r && r->ring())
                out.push_back(static_cast<int>(i));
        return out;
    }
};

// After the tab bar comes the list of the tab shown: one Tab stop, with
// Up and Down between its rows, Right or Tab to the row's Next, Left or
// Shift+Tab back; past the Next, Tab leaves the panel.
TEST_F(KeyboardTest, TabReachesThePanelRowsAndTheNextOfTheRowOnIt) {
    QWidget* tabs = panel().recent_nb()->tabBar();
    tabs->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focus(), tabs);
    press(Qt::Key_Tab);
    EXPECT_EQ(focus(), panel().ep_inner());
    EXPECT_EQ(panel().episode_current(), 0);
    EXPECT_EQ(rings(panel().ep_inner()), std::vector<int>{0});

    // e2 is the last of its season: no Next to go to; Tab goes on past the list.
    ASSERT_FALSE(next_of(0)->isEnabled());
    press(Qt::Key_Right);
    EXPECT_EQ(focus(), panel().ep_inner());
    press(Qt::Key_Down);
    EXPECT_EQ(panel().episode_current(), 1);
    EXPECT_EQ(rings(panel().ep_inner()), std::vector<int>{1});

    press(Qt::Key_Tab);
    EXPECT_EQ(focus(), next_of(1));
    EXPECT_TRUE(rings(panel().ep_inner()).empty());  // the button shows the focus now
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focus(), panel().ep_inner());
    EXPECT_EQ(panel().episode_current(), 1);
    press(Qt::Key_Right);
    EXPECT_EQ(focus(), next_of(1));
    press(Qt::Key_Left);
    EXPECT_EQ(focus(), panel().ep_inner());
    press(Qt::Key_Right);
    // Past the Next, out of the panel: the hidden tab's list is no stop, the top bar is.
    press(Qt::Key_Tab);
    EXPECT_EQ(focus(), app->top_bar().info_btn());

    // The moving keys stay inside the list.
    panel().ep_inner()->setFocus(Qt::TabFocusReason);
    const struct {
        Qt::Key key;
        int row;
    } moves[] = {
        {Qt::Key_End, 2}, {Qt::Key_Down, 2}, {Qt::Key_Home, 0}, {Qt::Key_Up, 0}, {Qt::Key_PageDown, 2}};
    for (const auto& m : moves) {
        press(m.key);
        EXPECT_EQ(panel().episode_current(), m.row) << m.key;
    }

    // The other tab: its list follows the tab bar in the same way.
    panel().recent_nb()->setCurrentIndex(1);
    tabs->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Tab);
    auto* shows = static_cast<FolderRows*>(panel().fold_inner());
    EXPECT_EQ(focus(), shows);
    EXPECT_EQ(shows->current(), 0);
    EXPECT_EQ(rings(shows), std::vector<int>{0});
    press(Qt::Key_Down);
    EXPECT_EQ(shows->current(), 1);
    EXPECT_EQ(rings(shows), std::vector<int>{1});
    press(Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(focus(), tabs);
    EXPECT_TRUE(rings(shows).empty());
}

// Return does what the mouse does: replays an episode (revealed first, as
// by a double-click's first press), reveals a show or season.
TEST_F(KeyboardTest, ReturnReplaysAnEpisodeAndRevealsAShowOrSeason) {
    panel().ep_inner()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Down);  // e1
    press(Qt::Key_Return);
    ASSERT_EQ(player_calls().size(), 1u);
    EXPECT_EQ(player_calls().back().back(), path("lib/Show/S1/e1.mkv"));
    EXPECT_EQ(status(), QStringLiteral("  Playing e1.mkv in VLC"));
    EXPECT_EQ(model().id_of(app->tree().currentIndex()), key("lib/Show/S1/e1.mkv"));
    // The played row goes to the top, and the keyboard goes with it.
    EXPECT_EQ(row_label(episodes()[0])->text(), QStringLiteral("e1.mkv"));
    EXPECT_EQ(panel().episode_current(), 0);
    EXPECT_EQ(focus(), panel().ep_inner());

    panel().recent_nb()->setCurrentIndex(1);
    panel().fold_inner()->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Down);
    press(Qt::Key_Enter);
    EXPECT_EQ(player_calls(0).size(), 1u);  // nothing played
    EXPECT_EQ(model().id_of(app->tree().currentIndex()), key("lib/Show/S2"));
    EXPECT_EQ(status(), QStringLiteral("  Revealed S2"));
}

TEST_F(KeyboardTest, CtrlOAddsAFolderAndF1OpensAbout) {
    dialogs->directories.push_back(mkdir("more"));
    app->tree().setFocus();
    press(Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(dialogs->chooser_titles, std::vector<QString>{QStringLiteral("Add a folder to your library")});
    EXPECT_EQ(status(), QStringLiteral("  Added ") + QString::fromStdString(path("more")));

    EXPECT_EQ(app->findChild<QDialog*>(QStringLiteral("about")), nullptr);
    press(Qt::Key_F1);
    auto* about = app->findChild<QDialog*>(QStringLiteral("about"));
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    QTest::keyClick(about->focusWidget(), Qt::Key_Escape);
    EXPECT_FALSE(about->isVisible());
}

// A focused rounded button shows a ring in the accent colour, on whole
// pixels at scale 1 and 2; the search field's frame turns the accent's.
TEST_F(KeyboardTest, FocusIsDrawnInTheAccentColourInBothThemes) {
    ASSERT_FALSE(app->look().round_elems().empty());
    for (int round = 0; round < 2; ++round) {
        const theme::Palette& p = *app->look().colors();
        SCOPED_TRACE(p.name);
        QPushButton* b = add_btn();
        const auto render = [b](double dpr) {
            QImage img(b->size() * dpr, QImage::Format_ARGB32_Premultiplied);
            img.setDevicePixelRatio(dpr);
            img.fill(Qt::transparent);
            b->render(&img);
            return img;
        };
        app->tree().setFocus();
        for (double dpr : {1.0, 2.0}) {
            const QImage img = render(dpr);
            for (int x = 0; x < 3 * dpr; ++x) EXPECT_NE(img.pixelColor(x, img.height() / 2), p.accent) << dpr;
        }
        b->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(b->hasFocus());
        for (double dpr : {1.0, 2.0}) {
            const QImage img = render(dpr);
            const int y = img.height() / 2;
            // Sharp: the ring's side is whole pixels of the accent, the
            // pixels beside it are not.
            for (int x = static_cast<int>(dpr); x < 3 * dpr; ++x)
                EXPECT_EQ(img.pixelColor(x, y), p.accent) << "x " << x << " at " << dpr;
            EXPECT_NE(img.pixelColor(static_cast<int>(3 * dpr), y), p.accent) << dpr;
            EXPECT_EQ(img.pixelColor(img.width() - 2 * static_cast<int>(dpr), y), p.accent) << dpr;
        }

        QLineEdit* field = app->search_bar().search_var();
        const auto frame = [field] {
            const QImage img = field->grab().toImage();
            return std::make_pair(img.pixelColor(0, img.height() / 2), img.pixelColor(1, img.height() / 2));
        };
        EXPECT_EQ(frame().first, p.btn_border);
        field->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(frame(), std::make_pair(p.accent, p.accent));
        app->_toggle_theme();
    }
}

// The file choosers start with the focus in their name field, and Escape
// cancels them.
TEST_F(KeyboardTest, FileChoosersStartInTheirNameFieldAndEscapeCancels) {
    QtDialogs real;
    for (bool directory : {true, false}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        bool seen = false, escaped = false;
        QString focused;
        auto* timer = new QTimer(qApp);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible() || !dialog->focusWidget()) return;
            timer->stop();
            timer->deleteLater();
            seen = true;
            QWidget* in = dialog->focusWidget();  // the chooser's own, active or not
            focused = in->objectName();
            QTest::keyClick(in, Qt::Key_Escape);
            escaped = !dialog->isVisible();
            if (!escaped) dialog->reject();  // never left hanging
        });
        timer->start();
        const std::string got = directory ? real.choose_directory(app.get(), QStringLiteral("Pick"))
                                          : real.choose_file(app.get(), QStringLiteral("Pick"));
        EXPECT_TRUE(seen);
        EXPECT_EQ(focused, QStringLiteral("fileNameEdit"));
        EXPECT_TRUE(escaped);
        EXPECT_EQ(got, std::string());
    }
}

// What a screen reader gets: every object shown is named, none shown is a
// column header (the toolkit keeps the tree's hidden one, marked invisible),
// the 🔎 nowhere, each panel row one item whose title comes before its
// Next, and the library before the panel.
TEST_F(KeyboardTest, TheAccessibleTreeNamesEveryObjectInScreenOrder) {
    std::vector<std::pair<QAccessibleInterface*, int>> all;  // with depth
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* a, int depth) {
        all.emplace_back(a, depth);
        for (int i = 0; i < a->childCount(); ++i)
            if (QAccessibleInterface* c = a->child(i)) walk(c, depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(app.get()), 0);

    // Containers that only group others may go unnamed; everything else has a name.
    const std::set<QAccessible::Role> containers = {QAccessible::Client, QAccessible::Pane,
                                                    QAccessible::Grouping, QAccessible::LayeredPane,
                                                    QAccessible::Border};
    std::vector<QString> names;
    for (const auto& [a, depth] : all) {
        if (a->state().invisible) continue;
        const QString name = a->text(QAccessible::Name);
        names.push_back(name);
        if (!containers.count(a->role()))
            EXPECT_FALSE(name.trimmed().isEmpty()) << "role " << a->role() << " at depth " << depth;
        EXPECT_FALSE(name.contains(QStringLiteral("🔎")));
        EXPECT_NE(a->role(), QAccessible::ColumnHeader) << name.toStdString();
    }
    const auto at = [&](const QString& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    // In the order of the screen: the library's search field and tree, then the panel.
    std::ptrdiff_t tree = -1;
    for (std::size_t i = 0, shown = 0; i < all.size(); ++i) {
        if (all[i].first->state().invisible) continue;
        if (all[i].first->role() == QAccessible::Tree) tree = static_cast<std::ptrdiff_t>(shown);
        ++shown;
    }
    EXPECT_LT(at(QStringLiteral("Search folders")), tree);
    EXPECT_LT(tree, at(QStringLiteral("Clear Recently Watched")));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(panel().recent_nb()->tabBar())->text(QAccessible::Name),
              QStringLiteral("Recently Watched"));

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(panel().ep_inner());
    EXPECT_EQ(list->role(), QAccessible::List);
    ASSERT_EQ(list->childCount(), 3);
    QAccessibleInterface* row = list->child(1);
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    EXPECT_EQ(row->text(QAccessible::Name), QStringLiteral("e1.mkv"));
    EXPECT_EQ(row->text(QAccessible::Description), QString::fromStdString(path("lib/Show/S1/e1.mkv")));
    ASSERT_EQ(row->childCount(), 1);
    EXPECT_EQ(row->child(0)->text(QAccessible::Name), QStringLiteral("Play the episode after e1.mkv"));
    QAccessibleActionInterface* actions = row->actionInterface();
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionNames(), (QStringList{QAccessibleActionInterface::pressAction(), "next"}));
    EXPECT_EQ(list->child(0)->actionInterface()->actionNames().size(), 1);  // e2 has no next
    actions->doAction(QStringLiteral("next"));
    ASSERT_EQ(player_calls().size(), 1u);
    EXPECT_EQ(player_calls().back().back(), path("lib/Show/S1/e2.mkv"));

    // The focus on a row is the row's, as the screen reader hears it.
    panel().ep_inner()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(list->child(0)->state().focused);
    EXPECT_FALSE(list->child(1)->state().focused);
}

// The tooltips: a library folder's is its whole path, a recent title's its
// file's; a title too wide for the tab ends in an ellipsis, its text whole.
TEST_F(KeyboardTest, TooltipsGiveWholePathsAndLongTitlesEndInAnEllipsis) {
    EXPECT_EQ(model().index_of(key("lib")).data(Qt::ToolTipRole).toString(),
              QString::fromStdString(path("lib")));
    QLabel* title = row_label(episodes()[1]);
    EXPECT_EQ(title->toolTip(), QString::fromStdString(path("lib/Show/S1/e1.mkv")));

    const QString name = QStringLiteral("A title of an episode far too long for the narrow tab it is in.mkv");
    ClickableLabel shown(nullptr, name);
    ClickableLabel plain(nullptr);
    for (ClickableLabel* l : {&shown, &plain}) {
        l->setAttribute(Qt::WA_DontShowOnScreen);
        l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        l->resize(120, 20);
    }
    shown.set_elided(true);
    const QString cut = shown.fontMetrics().elidedText(name, Qt::ElideRight, 120);
    ASSERT_TRUE(cut.endsWith(QStringLiteral("…")));
    plain.setText(cut);
    EXPECT_EQ(shown.grab().toImage(), plain.grab().toImage());
    EXPECT_EQ(shown.text(), name);
}

class FirstRunTest : public AppTest {};

// An empty library says what to do, muted and centred where the tree would
// be, and to screen readers; nothing scrolls, so no scroll bar shows.
TEST_F(FirstRunTest, AnEmptyLibraryShowsItsHintAndNoScrollBars) {
    make_app();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    LibraryView& tree = app->tree();
    EXPECT_TRUE(tree.shows_empty_hint());
    EXPECT_EQ(LibraryView::EMPTY_HINT, QStringLiteral("Add a folder of TV shows with “Add Folder…”"));
    EXPECT_EQ(tree.accessibleDescription(), LibraryView::EMPTY_HINT);
    for (QScrollBar* bar : {tree.verticalScrollBar(), tree.horizontalScrollBar(),
                            app->recent_panel().ep_canvas()->verticalScrollBar()})
        EXPECT_FALSE(bar->isVisible());

    const theme::Palette& p = *app->look().colors();
    const auto muted_columns = [&] {
        const QImage img = tree.viewport()->grab().toImage();
        int left = img.width(), right = -1;
        bool middle_row = false;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (img.pixelColor(x, y) == p.muted) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    middle_row = middle_row || std::abs(y - img.height() / 2) < 10;
                }
        return std::make_tuple(left, right, middle_row, img.width());
    };
    const auto [left, right, middle, width] = muted_columns();
    ASSERT_GE(right, 0);
    EXPECT_TRUE(middle);
    EXPECT_LE(std::abs((left + right) - width), 4);  // centred

    app->session().add_root(mkdir("TV"));
    EXPECT_FALSE(tree.shows_empty_hint());
    EXPECT_TRUE(tree.accessibleDescription().isEmpty());
    EXPECT_EQ(std::get<1>(muted_columns()), -1);
}

// Names start at one x whether or not the row shows a status image: a
// folder watched (an image), a folder not (none) and a file (an image).
TEST_F(FirstRunTest, RowNamesLineUpWithAndWithoutAnImage) {
    for (const char* f : {"lib/Hb/x.mkv", "lib/Hw/y.mkv", "lib/Hf.mkv"}) touch(f);
    write_state(R"({"roots": [")" + path("lib") + R"("], "watching": [")" + path("lib/Hw") + R"("]})");
    make_app();
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    app->tree().expand(model().index_of(key("lib")));
    ASSERT_EQ(icon_of(key("lib/Hb")), LibraryModel::Icon::none);
    ASSERT_EQ(icon_of(key("lib/Hw")), LibraryModel::Icon::watching);
    const QImage img = app->tree().viewport()->grab().toImage();
    const QColor ink = app->look().colors()->tree_fg;
    // The first column of the H's stem: the text's colour, past where images are drawn.
    const auto text_x = [&](const char* rel) {
        const QRect r = app->tree().visualRect(model().index_of(key(rel)));
        for (int x = r.left(); x < r.right(); ++x)
            for (int y = r.top(); y <= r.bottom(); ++y)
                if (img.pixelColor(x, y) == ink) return x;
        return -1;
    };
    const int plain = text_x("lib/Hb");
    ASSERT_GT(plain, 0);
    EXPECT_EQ(text_x("lib/Hw"), plain);
    EXPECT_EQ(text_x("lib/Hf.mkv"), plain);
}

}  // namespace
