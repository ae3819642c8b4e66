// Library folders that are not there (a drive not connected): kept in the
// library and in the state file, shown as not connected in their place among
// the roots, made normal rows when they appear, removable like any root.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "harness.h"
#include "panel_rows.h"
#include "theme.h"
#include "watch_settle.h"

namespace {

using Kind = LibraryModel::Kind;

// The fixture starts the window on a small stored library whose middle root does not exist on
// disk; the tests then make that folder appear, vanish or be removed, and compare the tree rows,
// the status line and the state file. SetUp writes folders and state before it builds the window,
// so a test that needs another start changes them and calls make_app() again. Paths relative to
// the test folder are turned into keys and indexes by the helpers, and expect_normal_root() is the
// shared check for a root that has come back.
class RootsTest : public AppTest {
protected:
    // Three stored roots, the middle one on a drive that is not connected.
    // The file is in a layout no save writes, so any save would show.
    void SetUp() override {
        AppTest::SetUp();
        // Only a and b get files, so neither usb nor usb/TV exists when the window is built.
        touch("a/Show/S1/e1.mkv");
        touch("b/Film/f.mkv");
        stored = "{\"roots\": [\"" + path("a") + "\", \"" + path("usb/TV") + "\", \"" + path("b") +
                 "\"], \"kept\": 1}";
        write_state(stored);
        make_app();
    }
    // Looked up anew on each call, because a plain QModelIndex must not be kept across changes to
    // the model.
    QModelIndex index(const std::string& rel) const { return model().index_of(key(rel)); }
    void select(const std::string& rel) {
        app->tree().selectionModel()->setCurrentIndex(
            index(rel), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Calls the right-click handler directly with the middle of the row and returns the menu's
    // texts in order, a separator as an empty string.
    std::vector<QString> menu_of(const std::string& rel) {
        const QModelIndex i = index(rel);
        // scrollTo() opens collapsed parents and brings the row into view, so visualRect() gives a
        // place inside the viewport.
        app->tree().scrollTo(i);
        const QRect r = app->tree().visualRect(i);
        app->tree()._on_tree_right_click(r.center().y(), app->tree().viewport()->mapToGlobal(r.center()));
        std::vector<QString> out;
        for (QAction* a : app->tree().menu()->actions())
            out.push_back(a->isSeparator() ? QString() : a->text());
        return out;
    }
    // Needs the menu that menu_of() has just filled. The first entry whose text is exactly the
    // same is triggered, and no match fails the test.
    void choose(const QString& text) {
        QMenu* m = app->tree().menu();
        m->hide();
        for (QAction* a : m->actions())
            if (a->text() == text) return a->trigger();
        FAIL() << "no entry " << text.toStdString();
    }
    // Key presses and focus checks need an active window. A failed ASSERT leaves only this helper,
    // so the calling test goes on.
    void show_active() {
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        app->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    }
    std::vector<std::string> top_ids() const { return row_ids(); }
    std::vector<std::string> three() const { return {key("a"), key("usb/TV"), key("b")}; }
    // Checks the row of usb/TV as a normal, unlisted root row.
    void expect_normal_root() {
        // Expects usb/TV to hold the folder Show and the file e9.mkv, and its row not to have been
        // opened yet. It leaves the row expanded.
        EXPECT_EQ(top_ids(), three());
        EXPECT_EQ(row_texts()[1], "  TV");
        EXPECT_EQ(model().node_type(key("usb/TV")), Kind::folder);
        // A folder not read so far has a single dummy child, which lets it be expanded before its
        // contents are listed.
        EXPECT_EQ(row_ids(key("usb/TV")), std::vector<std::string>{key("usb/TV") + DUMMY_SUFFIX});
        EXPECT_FALSE(app->tree().isExpanded(index("usb/TV")));
        // With no colour of its own the row falls back to the tree's text colour, so the muted one
        // is really gone.
        EXPECT_FALSE(index("usb/TV").data(Qt::ForegroundRole).isValid());
        // Expanding replaces the dummy with the real listing, folders before files.
        app->tree().expand(index("usb/TV"));
        EXPECT_EQ(row_texts(key("usb/TV")), (std::vector<QString>{"  Show", " e9.mkv"}));
    }

    // The exact text given to write_state(). Tests compare the whole file with it, so even a save
    // of the same roots would fail them.
    std::string stored;
};

TEST_F(RootsTest, MissingRootShowsAsNotConnectedInItsPlaceAndTheFileStaysAsItWas) {
    EXPECT_EQ(top_ids(), three());
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV (not connected)", "  b"}));
    EXPECT_EQ(state_json(), stored);
    EXPECT_EQ(app->session().store().roots().size(), 3u);
    EXPECT_EQ(status(), "  Ready");  // nothing said about it

    // This index belongs to the window built in SetUp and is not used after the make_app() further
    // down.
    const QModelIndex gone = index("usb/TV");
    EXPECT_EQ(model().node_type(key("usb/TV")), Kind::missing);
    EXPECT_EQ(model().node_path(key("usb/TV")), path("usb/TV"));
    // The row count, hasChildren() and the flag must agree, or the view could offer to open a row
    // with nothing under it.
    EXPECT_EQ(model().rowCount(gone), 0);
    EXPECT_FALSE(model().hasChildren(gone));
    EXPECT_TRUE(model().flags(gone) & Qt::ItemNeverHasChildren);
    EXPECT_TRUE(model().flags(gone) & Qt::ItemIsSelectable);
    EXPECT_FALSE(gone.data(Qt::DecorationRole).isValid());
    EXPECT_EQ(icon_of(key("usb/TV")), LibraryModel::Icon::none);
    EXPECT_EQ(gone.data(Qt::ToolTipRole).toString(),
              QString::fromStdString(path("usb/TV")));  // its whole path
    EXPECT_EQ(gone.data(Qt::AccessibleTextRole).toString(), "TV (not connected)");
    EXPECT_TRUE(gone.data(Qt::AccessibleDescriptionRole).toString().isEmpty());

    // Expanding it, by code, by Return or by double-click, does nothing and says nothing.
    show_active();
    // A marker text: whatever message the steps below might set would replace it.
    app->_set_status(QStringLiteral("before"));
    app->tree().expand(gone);
    // These two calls go past the view, which would not open a childless row anyway, so the
    // handlers themselves must leave a missing root alone.
    app->tree()._on_open(key("usb/TV"));
    app->tree()._populate(key("usb/TV"));
    app->tree().setFocus();
    select("usb/TV");
    QTest::keyClick(&app->tree(), Qt::Key_Return);
    QTest::mouseDClick(app->tree().viewport(), Qt::LeftButton, {}, app->tree().visualRect(gone).center());
    EXPECT_EQ(status(), "  before");
    EXPECT_FALSE(app->tree().isExpanded(gone));
    EXPECT_TRUE(row_ids(key("usb/TV")).empty());
    // Still not loaded, so the failed attempts have not marked the folder as read.
    EXPECT_FALSE(model().loaded(key("usb/TV")));

    // A restart, F5 and a search that ends rebuild it just the same, unsaved.
    make_app();
    app->_refresh_library();
    app->search_bar()._set_search_text(QStringLiteral("film"));
    // The delayed search is stopped and run by hand, so the test neither waits for the timer nor
    // searches twice.
    app->search_bar()._search_after()->stop();
    app->search_bar()._do_search();
    EXPECT_EQ(status(), QString::fromUtf8("  1 folder(s) match “film”"));  // the missing one is passed over
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("b/Film")});
    app->search_bar()._set_search_text(QString());
    app->search_bar()._search_after()->stop();
    app->search_bar()._do_search();
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV (not connected)", "  b"}));
    EXPECT_EQ(state_json(), stored);
}

// The pixels of a row's text: the one farthest from the background.
QColor ink(const QImage& image, const QRect& rect, const QColor& bg) {
    QColor far = bg;
    // Below every possible distance, so the first pixel is always taken, even one equal to the
    // background.
    int most = -1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The sum of the three channel differences, from 0 to 765: black on white gives 3 x
            // 255 = 765.
            const int d = std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                          std::abs(c.blue() - bg.blue());
            if (d > most) {
                most = d;
                far = c;
            }
        }
    return far;
}
// The same measure as in ink(): (10, 20, 30) and (13, 18, 30) are 3 + 2 + 0 = 5 apart.
int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST_F(RootsTest, NotConnectedRowIsDrawnInTheMutedTextOfEitherTheme) {
    show_active();
    for (const theme::Palette* p : {&theme::LIGHT, &theme::DARK}) {
        SCOPED_TRACE(p->name);
        // Toggles only when the other theme is on, so the loop does not depend on which one the
        // window starts with.
        if (app->session().store().theme() != p->name) app->_toggle_theme();
        QApplication::processEvents();
        EXPECT_EQ(index("usb/TV").data(Qt::ForegroundRole).value<QBrush>().color(), p->muted);
        app->tree().selectionModel()->clear();  // no selection, no focus frame
        const QImage shot = app->tree().viewport()->grab().toImage();
        const double dpr = shot.devicePixelRatio();
        const auto rect_of = [&](const std::string& rel) {
            // visualRect() is in logical pixels and the grabbed image in device pixels: at a ratio
            // of 2, a row at y 20 and 18 high is read at y 40 and 36 high.
            const QRect r = app->tree().visualRect(index(rel));
            return QRect(r.topLeft() * dpr, r.size() * dpr);
        };
        const QColor missing = ink(shot, rect_of("usb/TV"), p->tree_bg);
        const QColor normal = ink(shot, rect_of("a"), p->tree_bg);
        // Smoothed text may never reach its full colour, so the test asks which colour is nearer
        // and not for equality. Row a is the control: it must come out the other way round.
        EXPECT_LT(distance(missing, p->muted), distance(missing, p->tree_fg)) << missing.name().toStdString();
        EXPECT_LT(distance(normal, p->tree_fg), distance(normal, p->muted)) << normal.name().toStdString();
    }
}

TEST_F(RootsTest, ScreenReaderReadsTheSameWords) {
    show_active();
    QAccessibleInterface* view = QAccessible::queryAccessibleInterface(&app->tree());
    ASSERT_NE(view, nullptr);
    std::vector<QString> names;
    for (int n = 0; n < view->childCount(); ++n)
        if (QAccessibleInterface* cell = view->child(n)) names.push_back(cell->text(QAccessible::Name));
    // Searched by name, not by position. The name lacks the two leading spaces of the painted row
    // text.
    EXPECT_NE(std::find(names.begin(), names.end(), QStringLiteral("TV (not connected)")), names.end());
}

// However the window learns of it, the folder that appeared becomes a normal
// row in its place, and nothing is saved.
TEST_F(RootsTest, FolderThatAppearsBecomesANormalRootRowInPlace) {
    struct Case {
        const char* how;
        std::function<void()> before;  // with the folder still missing
        std::function<void()> check_again;
    };
    const auto nothing = [] {};
    // The lambdas capture by reference and look up app when they run, so they act on the window
    // that the loop has just made.
    const Case cases[] = {
        {"window activated", nothing, [&] { show_active(); }},
        {"activation event", nothing,
         [&] {
             QEvent e(QEvent::WindowActivate);
             QApplication::sendEvent(app.get(), &e);
         }},
        {"F5 key", [&] { show_active(); }, [&] { QTest::keyClick(&app->tree(), Qt::Key_F5); }},
        {"recheck", nothing, [&] { app->session().recheck_missing_roots(); }},
        {"the watcher sees its parent change", nothing, [&] { settle(*app); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The case before has left the folder on disk, so each one starts by taking it away.
        std::filesystem::remove_all(path("usb"));
        make_app();
        // For F5 the window is activated here, while the folder is missing. Activated later, it
        // would turn the row normal by itself and the key would prove nothing.
        c.before();
        ASSERT_EQ(model().node_type(key("usb/TV")), Kind::missing);
        // Tried while missing: no open state may be waiting for it.
        app->tree().expand(index("usb/TV"));
        touch("usb/TV/Show/S1/e1.mkv");
        touch("usb/TV/e9.mkv");
        c.check_again();
        expect_normal_root();
        EXPECT_TRUE(app->session().missing_root_parents().empty());
        EXPECT_EQ(state_json(), stored);
    }
}

// A drive's folders appear one level at a time: the watch moves down with them.
TEST_F(RootsTest, WatchFollowsTheFoldersAboveAMissingRootAsTheyAppear) {
    std::filesystem::remove_all(path("usb"));
    make_app();
    // With usb absent too, the nearest folder that exists is the test folder itself.
    ASSERT_EQ(app->session().missing_root_parents(), std::vector<std::string>{path("")});
    std::filesystem::create_directory(path("usb"));
    // No recheck is called by hand in this test: only settle() stands between a change on disk and
    // the checks.
    settle(*app);
    EXPECT_EQ(model().node_type(key("usb/TV")), Kind::missing);
    // usb/TV is still missing, but its nearest existing parent is now one level lower.
    EXPECT_EQ(app->session().missing_root_parents(), std::vector<std::string>{path("usb")});
    touch("usb/TV/e9.mkv");
    settle(*app);
    EXPECT_EQ(model().node_type(key("usb/TV")), Kind::folder);
    EXPECT_EQ(state_json(), stored);
}

// The Next buttons of a library folder's episodes follow it as it comes and goes.
TEST_F(RootsTest, NextButtonsFollowALibraryFolderThatComesAndGoes) {
    std::filesystem::remove_all(path("usb"));
    write_state("{\"roots\": [\"" + path("usb/TV") + "\"], \"recent\": [\"" + path("usb/TV/S1/e1.mkv") +
                "\"]}");
    make_app();
    const auto next_on = [&] {
        const std::vector<QWidget*> rows = panel_rows(app->recent_panel().ep_inner());
        // The lambda returns a value, so ASSERT cannot be used here; the return line guards
        // against an empty list instead.
        EXPECT_EQ(rows.size(), 1U);
        return !rows.empty() && row_button(rows[0]) != nullptr && row_button(rows[0])->isEnabled();
    };
    EXPECT_FALSE(next_on());
    touch("usb/TV/S1/e1.mkv");
    // The recent entry is e1, so e2 gives it an episode to go on to.
    touch("usb/TV/S1/e2.mkv");
    app->session().recheck_missing_roots();
    EXPECT_TRUE(next_on());
    std::filesystem::remove_all(path("usb"));
    app->_refresh_library();  // the roots are checked again: the drive is gone
    EXPECT_EQ(model().node_type(key("usb/TV")), Kind::missing);
    EXPECT_FALSE(next_on());
}

TEST_F(RootsTest, RecheckWithNothingNewIsSilent) {
    show_active();
    app->_set_status(QStringLiteral("before"));
    // The spies are attached after show_active(), so signals from the first activation are not
    // counted.
    QSignalSpy changed(&model(), &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model(), &QAbstractItemModel::rowsInserted);
    app->session().recheck_missing_roots();
    QEvent e(QEvent::WindowActivate);
    QApplication::sendEvent(app.get(), &e);
    // Activating the window runs this check each time, so an unchanged row must not be rewritten
    // or given children.
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(status(), "  before");
    EXPECT_EQ(row_texts()[1], "  TV (not connected)");
}

// The other way, while running: gone at the next F5, back at the one after.
TEST_F(RootsTest, RootThatDisappearsShowsAsNotConnectedAtTheNextRebuild) {
    touch("usb/TV/e9.mkv");
    make_app();
    // The root is open and one of its files selected, so the rebuild has to cope with both being
    // gone.
    app->tree().expand(index("usb/TV"));
    select("usb/TV/e9.mkv");
    std::filesystem::remove_all(path("usb"));
    app->_refresh_library();
    EXPECT_EQ(status(), "  Ready");  // not a listing error
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV (not connected)", "  b"}));
    EXPECT_TRUE(row_ids(key("usb/TV")).empty());
    EXPECT_EQ(app->session().missing_root_parents(), std::vector<std::string>{root});

    mkdir("usb/TV/Show");
    touch("usb/TV/e9.mkv");
    app->_refresh_library();
    // The helper expects a closed row, so the open state from before the folder vanished is not
    // brought back.
    expect_normal_root();
    EXPECT_EQ(state_json(), stored);
}

TEST_F(RootsTest, MissingRootIsRemovedLikeAnyRoot) {
    const std::vector<std::string> left = {path("a"), path("b")};
    struct Case {
        const char* how;
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"Remove button", [&] { remove_btn()->click(); }},
        {"menu",
         [&] {
             // Nothing below it to play or mark: removing is all it offers.
             ASSERT_EQ(menu_of("usb/TV"), std::vector<QString>{"Remove folder from library"});
             // The right click has also made the row current, which tells the menu entry's target.
             EXPECT_EQ(model().id_of(app->tree().currentIndex()), key("usb/TV"));
             choose(QStringLiteral("Remove folder from library"));
         }},
        {"Delete key",
         [&] {
             app->tree().setFocus();
             QTest::keyClick(&app->tree(), Qt::Key_Delete);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A removal does save, so each case needs the three roots written back first.
        write_state(stored);
        make_app();
        show_active();
        select("usb/TV");
        c.remove();
        EXPECT_EQ(status(), "  Removed folder from library");
        EXPECT_EQ(row_ids(), (std::vector<std::string>{key("a"), key("b")}));
        EXPECT_EQ(app->session().store().roots(), left);
        // Only the chosen root may leave the file; the one after it must still be there.
        EXPECT_EQ(state_json().find(path("usb/TV")), std::string::npos);
        EXPECT_NE(state_json().find(path("b")), std::string::npos);
        EXPECT_TRUE(app->session().missing_root_parents().empty());
        // Appearing later brings nothing back.
        touch("usb/TV/e9.mkv");
        app->session().recheck_missing_roots();
        EXPECT_EQ(row_ids().size(), 2u);
        // Takes away the folder made for the last check, so the next case finds the root missing
        // again.
        std::filesystem::remove_all(path("usb"));
    }
}

TEST_F(RootsTest, AddingTheMissingFolderAgainIsRefusedAsToday) {
    dialogs->directories.push_back(path("usb/TV") + "/");  // same key, still missing
    app->_add_folder();
    EXPECT_EQ(status(), "  Folder is already in your library");
    EXPECT_EQ(row_texts()[1], "  TV (not connected)");

    // Chosen in the dialog, so it is there now: its row says so at once.
    touch("usb/TV/e9.mkv");
    mkdir("usb/TV/Show");
    dialogs->directories.push_back(path("usb/TV"));
    // The add is refused a second time, yet the same call notices that the folder is there,
    // without a separate recheck.
    app->_add_folder();
    EXPECT_EQ(status(), "  Folder is already in your library");
    expect_normal_root();
    EXPECT_EQ(state_json(), stored);
}

TEST_F(RootsTest, RevealUnderAMissingRootSelectsItsRowAndSaysSo) {
    // The file lies three levels below the missing root, so the root's own row is the closest one
    // that can be selected.
    app->_reveal(path("usb/TV/Show/S1/e1.mkv"));
    EXPECT_EQ(status(), QString::fromStdString("  Library folder not connected: " + path("usb/TV")));
    EXPECT_EQ(model().id_of(app->tree().currentIndex()), key("usb/TV"));
    EXPECT_TRUE(row_ids(key("usb/TV")).empty());

    touch("usb/TV/Show/S1/e1.mkv");
    // Nothing rechecks the roots in between: the reveal itself has to find that the folder is back
    // and open the way down to the file.
    app->_reveal(path("usb/TV/Show/S1/e1.mkv"));
    EXPECT_EQ(status(), "  Revealed e1.mkv");
    EXPECT_EQ(model().id_of(app->tree().currentIndex()), key("usb/TV/Show/S1/e1.mkv"));
}

TEST_F(RootsTest, MissingRootParentsAreTheNearestFoldersThatExist) {
    mkdir("nas");
    // Four of the five roots are missing, under two different top folders, with the existing root
    // a between them.
    write_state("{\"roots\": [\"" + path("usb/TV") + "\", \"" + path("a") + "\", \"" + path("usb/Films") +
                "\", \"" + path("nas/share/deep/TV") + "\", \"" + path("nas/x") + "\"]}");
    make_app();
    // usb is gone too, so the test folder is the nearest; nas once.
    EXPECT_EQ(app->session().missing_root_parents(), (std::vector<std::string>{root, path("nas")}));

    mkdir("usb");
    // The list is worked out from the disk at each call: making usb changes the answer before any
    // recheck.
    EXPECT_EQ(app->session().missing_root_parents(), (std::vector<std::string>{path("usb"), path("nas")}));
    mkdir("usb/Films");
    mkdir("nas/x");
    app->session().recheck_missing_roots();
    // usb/Films and nas/x are there now, but usb/TV still needs usb, and nas/share/deep/TV still
    // needs nas, so the list stays the same.
    EXPECT_EQ(app->session().missing_root_parents(), (std::vector<std::string>{path("usb"), path("nas")}));
    mkdir("usb/TV");
    mkdir("nas/share/deep/TV");
    app->session().recheck_missing_roots();
    EXPECT_TRUE(app->session().missing_root_parents().empty());
    // The rows keep the stored order, although usb/Films and nas/x appeared before the others.
    EXPECT_EQ(row_ids(), (std::vector<std::string>{key("usb/TV"), key("a"), key("usb/Films"),
                                                   key("nas/share/deep/TV"), key("nas/x")}));
}

}  // namespace
