// The tree's context menu and marking, through the real window: the entries
// per kind of row, the single and bulk markings, what each one refreshes.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "../helpers/slowfs_mount.h"
#include "appearance.h"
#include "bulk_marking.h"
#include "disk_work.h"
#include "harness.h"
#include "panel_rows.h"
#include "paths.h"

namespace {

class MarkingTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // lib: Show (a show: seasons with episodes) and Archive (videos only
        // two levels below: neither season nor show).
        for (const char* f :
             {"lib/Show/Season 1/E01.mkv", "lib/Show/Season 1/E02.mkv", "lib/Show/Season 2/E01.mkv",
              "lib/Show/Season 2/Extras/Making Of.mkv", "lib/Archive/Box/Disc/a.mkv"})
            touch(f);
        make_app();
        app->session().add_root(path("lib"));
        app->show();
        app->tree()._populate(key("lib"));
    }

    // Opens the menu on a row, as a right-click at its height would.
    void right_click(const std::string& rel_or_id, bool is_id = false) {
        const std::string id = is_id ? rel_or_id : key(rel_or_id);
        const QModelIndex index = app->tree().tree_model().index_of(id);
        app->tree().scrollTo(index);
        const QRect r = app->tree().visualRect(index);
        ASSERT_TRUE(r.isValid()) << "row not visible";
        app->tree()._on_tree_right_click(r.center().y(), app->tree().viewport()->mapToGlobal(r.center()));
    }
    std::vector<QString> entries() const {
        std::vector<QString> out;
        for (QAction* a : app->tree().menu()->actions())
            out.push_back(a->isSeparator() ? QString() : a->text());
        return out;
    }
    void choose(const QString& text) {
        for (QAction* a : app->tree().menu()->actions())
            if (a->text() == text) {
                app->tree().menu()->hide();
                a->trigger();
                return;
            }
        FAIL() << "no entry " << text.toStdString();
    }
    std::string current() const { return app->tree().tree_model().id_of(app->tree().currentIndex()); }
    // What the Shows & Seasons tab shows, top to bottom: each row's image
    // ("done" for the check, "watching" for the eye) and name, or the text
    // of the empty tab.
    std::vector<QString> shows_tab() const {
        std::vector<QString> out;
        for (QWidget* row : panel_rows(app->recent_panel().fold_inner())) {
            const QLabel* image = row_icon(row);
            if (image == nullptr) {
                out.push_back(static_cast<QLabel*>(row)->text());
                continue;
            }
            const QString shown = same_image(image->pixmap(), app->look().icon_watched())    ? "done: "
                                  : same_image(image->pixmap(), app->look().icon_watching()) ? "watching: "
                                                                                             : "?: ";
            out.push_back(shown + row_label(row)->text());
        }
        return out;
    }
    static bool same_image(const QPixmap& shown, const QImage& icon) {
        return shown.toImage().convertToFormat(QImage::Format_ARGB32) ==
               icon.convertToFormat(QImage::Format_ARGB32);
    }
    void expand(const std::string& rel) {
        app->tree()._populate(key(rel));
        app->tree().expand(app->tree().tree_model().index_of(key(rel)));
    }
};

TEST_F(MarkingTest, MenuEntriesFollowTheRowAndItsState) {
    expand("lib/Show");
    expand("lib/Show/Season 1");
    app->session().set_watched(path("lib/Show/Season 1/E02.mkv"), true);
    app->session().set_watching(path("lib/Show/Season 1"), true);
    const QString sep;
    struct Case {
        const char* row;
        std::vector<QString> entries;
    };
    const std::vector<Case> cases = {
        {"lib/Show/Season 1/E01.mkv",
         {QStringLiteral("Play in VLC"), QStringLiteral("Play next episode"), sep,
          QStringLiteral("Mark as watched")}},
        {"lib/Show/Season 1/E02.mkv",
         {QStringLiteral("Play in VLC"), QStringLiteral("Play next episode"), sep,
          QStringLiteral("Clear watch status")}},
        {"lib/Show/Season 1",
         {QStringLiteral("Stop watching"), sep, QStringLiteral("Mark all as watched"),
          QStringLiteral("Clear all watch status")}},
        {"lib/Show",
         {QStringLiteral("Mark as watching"), sep, QStringLiteral("Mark all as watched"),
          QStringLiteral("Clear all watch status")}},
        {"lib/Archive", {QStringLiteral("Mark all as watched"), QStringLiteral("Clear all watch status")}},
        // The root holds neither episodes nor seasons directly.
        {"lib",
         {QStringLiteral("Remove folder from library"), QStringLiteral("Mark all as watched"),
          QStringLiteral("Clear all watch status")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        right_click(c.row);
        EXPECT_EQ(entries(), c.entries);
        EXPECT_EQ(current(), key(c.row));
        EXPECT_EQ(app->tree().selectionModel()->selectedRows().size(), 1);
    }
}

// The tree's own input: which presses open the menu, and the Menu key,
// which opens that of the focused row.
TEST_F(MarkingTest, MenuOpensForItsButtonsAndForTheMenuKey) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    expand("lib");
    QMenu* menu = app->tree().menu();
    const QModelIndex show = app->tree().tree_model().index_of(key("lib/Show"));
    const QPoint at = app->tree().visualRect(show).center();
    struct Case {
        const char* name;
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        bool opens;
    };
    const Case cases[] = {
        {"right", Qt::RightButton, Qt::NoModifier, true},
        {"middle", Qt::MiddleButton, Qt::NoModifier, true},
        {"control and left", Qt::LeftButton, Qt::ControlModifier, true},
        {"left", Qt::LeftButton, Qt::NoModifier, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        menu->clear();
        QTest::mousePress(app->tree().viewport(), c.button, c.modifiers, at);
        EXPECT_EQ(!menu->actions().isEmpty(), c.opens);
        menu->hide();
        QTest::mouseRelease(app->tree().viewport(), c.button, c.modifiers, at);
        EXPECT_EQ(current(), key("lib/Show"));
    }

    menu->clear();
    app->tree().setCurrentIndex(app->tree().tree_model().index_of(key("lib/Archive")));
    QContextMenuEvent by_key(QContextMenuEvent::Keyboard, QPoint());
    QApplication::sendEvent(&app->tree(), &by_key);
    EXPECT_EQ(entries(), (std::vector<QString>{QStringLiteral("Mark all as watched"),
                                               QStringLiteral("Clear all watch status")}));
    menu->hide();
}

TEST_F(MarkingTest, SearchResultsAreTopLevelAndOfferRemoval) {
    app->search_bar()._set_search_text(QStringLiteral("season 1"));
    app->search_bar()._search_after()->stop();
    app->search_bar()._do_search();
    right_click("lib/Show/Season 1");
    EXPECT_EQ(entries().front(), QStringLiteral("Mark as watching"));
    EXPECT_EQ(entries()[2], QStringLiteral("Remove folder from library"));
}

TEST_F(MarkingTest, NoMenuBelowTheRowsOnTheInfoRowOrOnAPlaceholder) {
    right_click("lib/Show");
    const std::vector<QString> before = entries();
    app->tree().menu()->hide();

    // A placeholder shows when a folder is opened without being listed.
    app->tree().blockSignals(true);
    app->tree().expand(app->tree().tree_model().index_of(key("lib/Archive")));
    app->tree().blockSignals(false);
    right_click(key("lib/Archive") + DUMMY_SUFFIX, true);
    app->tree()._on_tree_right_click(app->tree().viewport()->height() - 2, QPoint());
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(current(), key("lib/Show"));
    EXPECT_FALSE(app->tree().menu()->isVisible());

    app->search_bar()._set_search_text(QStringLiteral("nothing like this"));
    app->search_bar()._search_after()->stop();
    app->search_bar()._do_search();
    right_click(INFO_ID, true);
    EXPECT_EQ(entries(), before);
    EXPECT_FALSE(app->tree().currentIndex().isValid());
}

TEST_F(MarkingTest, MarkingOneFileRefreshesItsRowItsFoldersAndTheShowsTab) {
    expand("lib/Show");
    expand("lib/Show/Season 2");
    app->session().set_watching(path("lib/Show"), true);
    app->session().set_watching(path("lib/Show/Season 2"), true);
    app->session().set_watched(path("lib/Show/Season 1/E01.mkv"), true);
    app->session().set_watched(path("lib/Show/Season 1/E02.mkv"), true);
    app->session().set_watched(path("lib/Show/Season 2/Extras/Making Of.mkv"), true);
    ASSERT_EQ(icon_of(key("lib/Show")), LibraryModel::Icon::watching);
    ASSERT_EQ(shows_tab(), (std::vector<QString>{"watching: Show  ›  Season 2", "watching: Show"}));

    // The last unwatched episode: its season and its show turn complete at once.
    // The Episodes tab keeps its rows (a rebuild would scroll it to the top).
    const auto ep = panel_rows(app->recent_panel().ep_inner());
    right_click("lib/Show/Season 2/E01.mkv");
    choose(QStringLiteral("Mark as watched"));
    EXPECT_EQ(status(), QStringLiteral("  Marked watched: E01.mkv"));
    EXPECT_EQ(icon_of(key("lib/Show/Season 2/E01.mkv")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib/Show/Season 2")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib/Show")), LibraryModel::Icon::watched);
    EXPECT_NE(state_json().find(key("lib/Show/Season 2/E01.mkv")), std::string::npos);
    EXPECT_EQ(panel_rows(app->recent_panel().ep_inner()), ep);
    EXPECT_EQ(shows_tab(), (std::vector<QString>{"done: Show  ›  Season 2", "done: Show"}));

    right_click("lib/Show/Season 2/E01.mkv");
    choose(QStringLiteral("Clear watch status"));
    EXPECT_EQ(status(), QStringLiteral("  Cleared: E01.mkv"));
    EXPECT_EQ(icon_of(key("lib/Show/Season 2/E01.mkv")), LibraryModel::Icon::unwatched);
    EXPECT_EQ(icon_of(key("lib/Show/Season 2")), LibraryModel::Icon::watching);
    EXPECT_EQ(icon_of(key("lib/Show")), LibraryModel::Icon::watching);
    EXPECT_FALSE(app->session().store().is_watched(path("lib/Show/Season 2/E01.mkv")));
    EXPECT_EQ(state_json().find(key("lib/Show/Season 2/E01.mkv")), std::string::npos);
    EXPECT_EQ(panel_rows(app->recent_panel().ep_inner()), ep);
    EXPECT_EQ(shows_tab(), (std::vector<QString>{"watching: Show  ›  Season 2", "watching: Show"}));
}

TEST_F(MarkingTest, WatchingAFolderRefreshesOnlyThatRowAndTheShowsTab) {
    expand("lib/Show");
    app->session().set_watching(path("lib"), true);  // an ancestor that shows an icon
    const LibraryModel::Icon lib_icon = icon_of(key("lib"));
    ASSERT_EQ(lib_icon, LibraryModel::Icon::watching);
    const auto ep = panel_rows(app->recent_panel().ep_inner());

    right_click("lib/Show/Season 1");
    choose(QStringLiteral("Mark as watching"));
    EXPECT_EQ(status(), QStringLiteral("  Watching: Season 1"));
    EXPECT_EQ(icon_of(key("lib/Show/Season 1")), LibraryModel::Icon::watching);
    EXPECT_EQ(app->session().store().watching().front(), path("lib/Show/Season 1"));
    EXPECT_NE(state_json().find(path("lib/Show/Season 1")), std::string::npos);
    EXPECT_EQ(shows_tab(), (std::vector<QString>{"watching: Show  ›  Season 1", "watching: lib"}));
    EXPECT_EQ(panel_rows(app->recent_panel().ep_inner()), ep);
    EXPECT_EQ(icon_of(key("lib")), lib_icon);

    right_click("lib/Show/Season 1");
    choose(QStringLiteral("Stop watching"));
    EXPECT_EQ(status(), QStringLiteral("  Stopped watching: Season 1"));
    EXPECT_EQ(icon_of(key("lib/Show/Season 1")), LibraryModel::Icon::none);
    EXPECT_EQ(state_json().find(path("lib/Show/Season 1")), std::string::npos);
    EXPECT_EQ(shows_tab(), std::vector<QString>{"watching: lib"});  // only lib is left
    EXPECT_EQ(panel_rows(app->recent_panel().ep_inner()), ep);
    EXPECT_EQ(icon_of(key("lib")), lib_icon);
}

TEST_F(MarkingTest, MarkAllReachesEveryVideoBelowAndSurvivesARestart) {
    expand("lib/Show");
    app->session().set_watching(path("lib/Show"), true);
    app->session().set_watching(path("lib/Show/Season 2"), true);
    app->session().set_watching(path("lib"), true);
    ASSERT_EQ(shows_tab(),
              (std::vector<QString>{"watching: lib", "watching: Show  ›  Season 2", "watching: Show"}));
    const auto ep = panel_rows(app->recent_panel().ep_inner());
    app->_set_status(QStringLiteral("before"));

    right_click("lib/Show");
    choose(QStringLiteral("Mark all as watched"));
    const std::vector<const char*> videos = {"lib/Show/Season 1/E01.mkv", "lib/Show/Season 1/E02.mkv",
                                             "lib/Show/Season 2/E01.mkv",
                                             "lib/Show/Season 2/Extras/Making Of.mkv"};
    for (const char* v : videos) {
        EXPECT_TRUE(app->session().store().is_watched(path(v))) << v;
        EXPECT_EQ(icon_of(key(v)), LibraryModel::Icon::watched) << v;
    }
    EXPECT_FALSE(app->session().store().is_watched(path("lib/Archive/Box/Disc/a.mkv")));
    // Every folder below is listed but stays closed; icons bottom to top and above.
    for (const char* f : {"lib/Show/Season 1", "lib/Show/Season 2", "lib/Show/Season 2/Extras"}) {
        EXPECT_TRUE(model().loaded(key(f))) << f;
        EXPECT_FALSE(app->tree().isExpanded(app->tree().tree_model().index_of(key(f)))) << f;
    }
    EXPECT_EQ(icon_of(key("lib/Show/Season 2")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib/Show")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib")), LibraryModel::Icon::watching);  // Archive is still unwatched
    EXPECT_EQ(status(), QStringLiteral("  before"));
    EXPECT_EQ(panel_rows(app->recent_panel().ep_inner()), ep);
    EXPECT_EQ(shows_tab(), (std::vector<QString>{"watching: lib", "done: Show  ›  Season 2", "done: Show"}));

    make_app();  // a restart on the same home
    for (const char* v : videos) EXPECT_TRUE(app->session().store().is_watched(path(v))) << v;

    // Clearing takes the flags only: the watching folders stay, with the eye again.
    app->show();
    app->tree()._populate(key("lib"));
    app->tree()._populate(key("lib/Show"));
    right_click("lib/Show");
    choose(QStringLiteral("Clear all watch status"));
    for (const char* v : videos) EXPECT_FALSE(app->session().store().is_watched(path(v))) << v;
    EXPECT_EQ(app->session().store().watching().size(), 3u);
    EXPECT_EQ(icon_of(key("lib/Show")), LibraryModel::Icon::watching);
    EXPECT_EQ(icon_of(key("lib/Show/Season 2")), LibraryModel::Icon::watching);
    EXPECT_EQ(shows_tab(),
              (std::vector<QString>{"watching: lib", "watching: Show  ›  Season 2", "watching: Show"}));
    make_app();
    for (const char* v : videos) EXPECT_FALSE(app->session().store().is_watched(path(v))) << v;
}

TEST_F(MarkingTest, MarkAllUsesTheRowsOfAnEarlierListing) {
    expand("lib/Show");
    expand("lib/Show/Season 1");
    touch("lib/Show/Season 1/E03.mkv");  // appeared after the listing
    right_click("lib/Show/Season 1");
    choose(QStringLiteral("Mark all as watched"));
    EXPECT_TRUE(app->session().store().is_watched(path("lib/Show/Season 1/E02.mkv")));
    EXPECT_FALSE(app->session().store().is_watched(path("lib/Show/Season 1/E03.mkv")));
}

TEST_F(MarkingTest, MarkAllFollowsFolderLinksButNotAroundALoop) {
    touch("other/Special/S01.mkv");
    symlink(path("other/Special"), "lib/Show/Specials");  // followed: a folder elsewhere
    symlink(path("lib/Show"), "lib/Show/Season 1/Back");  // leads back up: not entered again
    right_click("lib/Show");
    choose(QStringLiteral("Mark all as watched"));
    // Kept under the video's real place, which every path to it shows.
    EXPECT_TRUE(app->session().store().is_watched(path("other/Special/S01.mkv")));
    EXPECT_FALSE(app->session().store().is_watched(path("lib/Show/Specials/S01.mkv")));
    EXPECT_TRUE(app->session().store().is_watched(path("lib/Show/Season 2/E01.mkv")));
    EXPECT_TRUE(app->tree().tree_model().exists(key("lib/Show/Season 1/Back")));
    EXPECT_FALSE(model().loaded(key("lib/Show/Season 1/Back")));
    EXPECT_FALSE(app->session().store().is_watched(path("lib/Show/Season 1/Back/Season 1/E01.mkv")));
}

// A ladder: each rung holds two links to the next. Every rung is listed once,
// along the first path in tree order, not 2^n rows, and its video is marked
// once, under its real place.
TEST_F(MarkingTest, MarkAllEntersEachRealFolderOnce) {
    const int steps = 12;
    const auto rung = [](int i) { return "lib/Ladder/L" + std::to_string(100 + i); };
    for (int i = 0; i < steps; ++i) {
        symlink(path(rung(i + 1)), rung(i) + "/a");
        symlink(path(rung(i + 1)), rung(i) + "/b");
    }
    touch(rung(steps) + "/e.mkv");
    app->_rebuild_tree();
    app->tree()._populate(key("lib"));
    app->_mark_subtree(path("lib/Ladder"), true);
    EXPECT_TRUE(app->session().store().is_watched(path(rung(steps) + "/e.mkv")));
    EXPECT_EQ(app->session().store().watched().size(), 1u);
    EXPECT_LT(model().folder_ids().size(), 100u);
}

// Under folder links, after Mark all and after Clear all (and after marking one
// video and clearing it through another path), every file row shown below the
// marked folder agrees with that folder's icon, its progress text and the
// Shows & Seasons tab, and so does every folder row shown below it, along
// whatever path the tree reached it: a plain link to a sibling, a ladder (two
// links from each rung to the next: 2^12 paths to the bottom) and a link back
// up to an ancestor. Each real video is one flag.
TEST_F(MarkingTest, MarksAndIconsAgreeUnderFolderLinks) {
    struct Case {
        std::string name;
        std::vector<std::string> files;
        std::vector<std::pair<std::string, std::string>> links;  // target, link
        std::string marked;
        std::vector<std::string> open;  // top down
        std::size_t videos;
    };
    Case ladder{"ladder", {"ladder/L12/e.mkv"}, {}, "ladder", {}, 1};
    for (int i = 0; i < 12; ++i) {
        const std::string rung = "ladder/L" + std::to_string(i), next = "ladder/L" + std::to_string(i + 1);
        ladder.links.emplace_back(next, rung + "/a");
        ladder.links.emplace_back(next, rung + "/b");
    }
    // Down the ladder along all a, all b, and a and b in turn.
    for (const std::string turns : {"aa", "bb", "ab"}) {
        std::string at = "ladder/L0";
        ladder.open.push_back(at);
        for (int i = 0; i < 12; ++i) ladder.open.push_back(at += "/" + turns.substr(i % 2, 1));
    }
    const std::vector<Case> cases = {
        {"plain link",
         {"plain/Show/S1/e1.mkv", "plain/Show/S1/e2.mkv"},
         {{"plain/Show/S1", "plain/Show/S9-link"}},
         "plain/Show",
         {"plain/Show", "plain/Show/S1", "plain/Show/S9-link"},
         2},
        ladder,
        {"link to an ancestor",
         {"cycle/Show/S1/e1.mkv"},
         {{"cycle/Show", "cycle/Show/S1/Back"}},
         "cycle/Show",
         {"cycle/Show", "cycle/Show/S1", "cycle/Show/S1/Back", "cycle/Show/S1/Back/S1"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& f : c.files) touch(f);
        for (const auto& [target, link] : c.links) symlink(path(target), link);
        const std::string root = c.marked.substr(0, c.marked.find('/'));
        app->session().add_root(path(root));
        expand(root);
        for (const std::string& rel : c.open) expand(rel);
        const std::string top = key(c.marked);
        std::vector<std::string> folders, files;
        for (const std::string& id : all_ids()) {
            if (id != top && id.rfind(top + "/", 0) != 0) continue;
            const std::optional<LibraryModel::Kind> kind = model().node_type(id);
            if (kind == LibraryModel::Kind::folder) folders.push_back(id);
            if (kind == LibraryModel::Kind::file) files.push_back(id);
        }
        ASSERT_GE(files.size(), 2u);  // each video shows along more than one path
        // Watching, so that each folder shows its status; the marked one first in the tab.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it)
            app->session().set_watching(*model().node_path(*it), true);
        // A single video too: marked through its last row (a path through a
        // link), cleared through its first.
        const std::string one = files.back();
        const std::string name = paths::basename(one, paths::native);
        const std::string first_of_one = *std::find_if(files.begin(), files.end(), [&](const std::string& f) {
            return paths::basename(f, paths::native) == name;
        });
        struct Step {
            const char* name;
            std::function<void()> act;
            std::size_t watched;  // videos watched after it
        };
        const std::vector<Step> steps = {
            {"mark all", [&] { app->_mark_subtree(path(c.marked), true); }, c.videos},
            {"clear all", [&] { app->_mark_subtree(path(c.marked), false); }, 0},
            {"mark one", [&] { app->_set_watched(*model().node_path(one), true); }, 1},
            {"clear it", [&] { app->_set_watched(*model().node_path(first_of_one), false); }, 0},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.act();
            const bool all = step.watched == c.videos;
            for (const std::string& f : files) {
                const bool on = all || (step.watched > 0 && paths::basename(f, paths::native) == name);
                EXPECT_EQ(icon_of(f), on ? LibraryModel::Icon::watched : LibraryModel::Icon::unwatched) << f;
            }
            const std::string progress = (all ? "All " : std::to_string(step.watched) + " of ") +
                                         std::to_string(c.videos) + " watched";
            for (const std::string& f : folders) {
                EXPECT_EQ(icon_of(f), all ? LibraryModel::Icon::watched : LibraryModel::Icon::watching) << f;
                // A library folder's tooltip is its path; the others tell the progress.
                const QModelIndex at = model().index_of(f);
                if (model().parent_id(f).empty())
                    EXPECT_EQ(at.data(Qt::ToolTipRole).toString().toStdString(), *model().node_path(f)) << f;
                else
                    EXPECT_EQ(at.data(Qt::ToolTipRole).toString().toStdString(), progress) << f;
                EXPECT_NE(at.data(Qt::AccessibleDescriptionRole).toString().toStdString().find(progress),
                          std::string::npos)
                    << f;
            }
            EXPECT_EQ(app->session().store().watched().size(), step.watched);
            // The tab's rows in view: this case's folders first, the cases before cleared.
            const std::vector<QString> tab = shows_tab();
            for (std::size_t i = 0; i < tab.size(); ++i)
                EXPECT_EQ(tab[i].startsWith("done: "), all && i < folders.size()) << tab[i].toStdString();
        }
    }
}

// Bulk marking changes flags between the bottom-up icon refreshes, and the
// folders listed on the way have their icons computed before their files are
// marked: whatever the walks share, every icon in the tree and in the Shows &
// Seasons tab must be what a fresh computation gives once the handler is done.
TEST_F(MarkingTest, IconsAfterEachMarkingAreThoseOfAFreshComputationInADeepTree) {
    const std::vector<std::string> folders = {"lib",
                                              "lib/Deep",
                                              "lib/Deep/L1",
                                              "lib/Deep/L1/Side",
                                              "lib/Deep/L1/L2",
                                              "lib/Deep/L1/L2/Side",
                                              "lib/Deep/L1/L2/L3",
                                              "lib/Deep/L1/L2/L3/Side",
                                              "lib/Deep/L1/L2/L3/L4"};
    for (const char* f :
         {"L1/v1.mkv", "L1/Side/s1.mkv", "L1/L2/v2.mkv", "L1/L2/Side/s2.mkv", "L1/L2/L3/v3.mkv",
          "L1/L2/L3/Side/s3.mkv", "L1/L2/L3/L4/v4.mkv", "L1/L2/L3/L4/w4.mkv"})
        touch(std::string("lib/Deep/") + f);
    for (const std::string& f : folders) app->session().set_watching(path(f), true);
    app->session().set_watched(path("lib/Deep/L1/L2/v2.mkv"), true);
    app->session().set_watched(path("lib/Deep/L1/L2/L3/Side/s3.mkv"), true);
    app->_rebuild_tree();
    expand("lib");
    expand("lib/Deep");
    expand("lib/Deep/L1");  // the deeper folders are listed by the marking itself
    ASSERT_FALSE(model().loaded(key("lib/Deep/L1/L2")));

    const auto fresh = [&](const std::string& p) {
        if (!app->session().store().is_watching(p)) return LibraryModel::Icon::none;
        return library::folder_complete(p, app->session().store()) ? LibraryModel::Icon::watched
                                                                   : LibraryModel::Icon::watching;
    };
    const auto check = [&](const std::string& step) {
        for (const std::string& id : all_ids()) {
            const std::optional<LibraryModel::Kind> kind = model().node_type(id);
            const std::string p = model().node_path(id).value_or(std::string());
            if (kind == LibraryModel::Kind::folder) {
                EXPECT_EQ(icon_of(id), fresh(p)) << step << ": " << p;
            } else if (kind == LibraryModel::Kind::file) {
                EXPECT_EQ(icon_of(id), app->session().store().is_watched(p) ? LibraryModel::Icon::watched
                                                                            : LibraryModel::Icon::unwatched)
                    << step << ": " << p;
            }
        }
        const std::vector<QWidget*> rows = panel_rows(app->recent_panel().fold_inner());
        ASSERT_EQ(rows.size(), app->session().store().watching().size()) << step;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string& p = app->session().store().watching()[i];
            EXPECT_TRUE(same_image(row_icon(rows[i])->pixmap(), fresh(p) == LibraryModel::Icon::watched
                                                                    ? app->look().icon_watched()
                                                                    : app->look().icon_watching()))
                << step << ": " << p;
        }
    };

    app->_mark_subtree(path("lib/Deep/L1/L2"), true);
    check("L2 marked");
    EXPECT_EQ(icon_of(key("lib/Deep/L1/L2")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib/Deep/L1")), LibraryModel::Icon::watching);

    app->_set_watched(path("lib/Deep/L1/L2/L3/L4/w4.mkv"), false);
    check("one cleared");
    EXPECT_EQ(icon_of(key("lib/Deep/L1/L2/L3/Side")), LibraryModel::Icon::watched);
    app->_mark_subtree(path("lib/Deep/L1"), true);
    check("L1 marked");
    EXPECT_EQ(icon_of(key("lib/Deep")), LibraryModel::Icon::watched);
    app->_mark_subtree(path("lib/Deep/L1/L2/L3"), false);
    check("L3 cleared");
    app->_mark_subtree(path("lib"), true);
    check("everything marked");
    EXPECT_EQ(icon_of(key("lib")), LibraryModel::Icon::watched);
}

}  // namespace

namespace {

// Folder icons answer as a fresh status walk does, after each marking,
// whether the counts are checked against the disk or trusted to a watcher.
struct EveryFolder : library::WatchCoverage {
    bool covers(const std::string&) const override { return true; }
};

TEST_F(MarkingTest, FolderIconsAnswerAsAFreshWalkWithAndWithoutAWatcher) {
    for (const char* f : {"lib/A/S1/e1.mkv", "lib/A/S1/e2.mkv", "lib/A/S2/e1.mkv", "lib/B/notes.txt"})
        touch(f);
    const EveryFolder every;
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watcher" : "no watcher");
        make_app();
        app->session().icons().set_coverage(watched ? &every : nullptr);
        app->session().add_root(path("lib"));
        for (const char* rel : {"lib", "lib/A", "lib/A/S1", "lib/A/S2"}) app->tree()._populate(key(rel));
        const auto check = [&](const char* step) {
            for (const char* rel : {"lib", "lib/A", "lib/A/S1", "lib/A/S2", "lib/B"})
                EXPECT_EQ(app->session().icons().complete(path(rel)),
                          library::folder_complete(path(rel), app->session().store()))
                    << step << ": " << rel;
        };
        check("at first");
        app->_set_watched(path("lib/A/S2/e1.mkv"), true);
        check("one season done");
        app->_mark_subtree(path("lib/A/S1"), true);
        check("all done");
        app->_set_watched(path("lib/A/S1/e2.mkv"), false);
        check("one cleared");
        app->_mark_subtree(path("lib"), true);
        check("all done again");
        // A new episode on the disk, which the watcher reports.
        touch("lib/A/S1/e3.mkv");
        if (watched) app->session().folder_changed(path("lib/A/S1"));
        check("a new episode");
    }
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Whole-folder markings whose walk comes past the budget.
class LateMarkingTest : public MarkingTest {
protected:
    void wait_for_markings() { QTRY_VERIFY_WITH_TIMEOUT(!app->marking().busy() && disk::busy() == 0, 10000); }
    // Counts the state file's writes from now on.
    int* count_saves() {
        // Saves already queued report on their own time: not ours to count.
        app->session().wait_for_saves();
        saves_ = 0;
        app->session().store_for_testing().on_saved([this](const std::optional<std::string>&) { ++saves_; });
        return &saves_;
    }
    std::vector<std::string> watched() const {
        const auto& w = app->session().store().watched();
        return {w.begin(), w.end()};
    }

private:
    int saves_ = 0;
};

// On a slow share, so that the walk surely comes late.
TEST_F(LateMarkingTest, ShowsItsProgressThenWritesOnceWhatAFastMarkingWrites) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("lib"), path("slow"), 10, 0);
    if (!share.ok()) GTEST_SKIP() << share.why();
    const std::string show = share.path() + "/Show";
    const std::string start = state_json();
    const auto open_share = [&] {
        app->session().add_root(share.path());
        app->tree()._populate(state::norm(share.path()));
    };
    open_share();
    app->_mark_subtree(show, true);
    const std::string fast = state_json();
    ASSERT_NE(fast.find(state::norm(show + "/Season 2/Extras/Making Of.mkv")), std::string::npos);

    // The same from the same start, past the budget.
    write_state(start);
    make_app();
    open_share();
    const int* saves = count_saves();
    app->_set_status(QStringLiteral("before"));
    disk::set_budget_for_testing(0ms);
    app->_mark_subtree(show, true);
    const std::string progress = status().toStdString();
    EXPECT_TRUE(std::regex_match(progress, std::regex("  Marking… [0-4] files"))) << progress;
    EXPECT_EQ(*saves, 0);
    EXPECT_TRUE(watched().empty());
    wait_for_markings();
    app->session().wait_for_saves();  // their reports come from the writer
    EXPECT_EQ(*saves, 1);
    EXPECT_EQ(state_json(), fast);
    EXPECT_EQ(status(), QStringLiteral("  before"));
    for (const char* f : {"/Season 1", "/Season 2", "/Season 2/Extras"})
        EXPECT_TRUE(model().loaded(state::norm(show + f))) << f;
    EXPECT_EQ(icon_of(state::norm(show + "/Season 2/Extras/Making Of.mkv")), LibraryModel::Icon::watched);
    app.reset();  // before the share goes
#endif
}

// A second marking while one is under way: the same folder again replaces
// it, one inside it waits for it, one elsewhere goes on beside it. On a slow
// share, so that every walk comes late.
TEST_F(LateMarkingTest, ALaterMarkingOfTheSameOrAnInnerFolderDecides) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("lib"), path("slow"), 20, 0);
    if (!share.ok()) GTEST_SKIP() << share.why();
    app->session().add_root(share.path());
    const auto at = [&](const std::string& rel) { return share.path() + "/" + rel; };
    const std::string extras = state::norm(at("Show/Season 2/Extras/Making Of.mkv")),
                      s2e1 = state::norm(at("Show/Season 2/E01.mkv")),
                      disc = state::norm(at("Archive/Box/Disc/a.mkv"));
    struct Step {
        const char* folder;
        bool watched;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> watched;  // in the order of the state file
        int saves;
    };
    const std::vector<Case> cases = {
        {"the same folder", {{"Show", true}, {"Show", false}}, {}, 1},
        // In tree order: a folder's subfolders before its files.
        {"a folder inside", {{"Show", true}, {"Show/Season 1", false}}, {extras, s2e1}, 2},
        {"folders apart", {{"Show/Season 2/Extras", true}, {"Archive", true}}, {extras, disc}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        disk::set_budget_for_testing(60s);
        app->_mark_subtree(share.path(), false);
        // Only the rows down to the folders listed: every walk reads the share.
        app->_rebuild_tree();
        for (const Step& step : c.steps) {
            std::string up = paths::dirname(at(step.folder), paths::native);
            std::vector<std::string> above;
            for (; up.size() >= share.path().size(); up = paths::dirname(up, paths::native))
                above.push_back(up);
            for (auto it = above.rbegin(); it != above.rend(); ++it) app->tree()._populate(state::norm(*it));
        }
        const int* saves = count_saves();
        disk::set_budget_for_testing(0ms);
        for (const Step& step : c.steps) app->_mark_subtree(at(step.folder), step.watched);
        EXPECT_TRUE(app->marking().busy());
        wait_for_markings();
        EXPECT_EQ(watched(), c.watched);
        app->session().wait_for_saves();  // their reports come from the writer
        EXPECT_EQ(*saves, c.saves);
    }
    app.reset();  // before the share goes
#endif
}

// A share whose server goes away in the middle of the walk: the folders
// read before it are listed, and nothing is marked, whatever the budget.
TEST_F(LateMarkingTest, AShareThatGoesAwayPartWayMarksNothingAndSaysSo) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    for (int s = 1; s <= 6; ++s)
        for (int e = 1; e <= 3; ++e)
            touch("share-src/Show/S" + std::to_string(s) + "/e" + std::to_string(e) + ".mkv");
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "late" : "in time");
        // The top, Show and S1 are read; then every request fails.
        testing_support::SlowMount share(KINOLOOM_SLOWFS, path("share-src"),
                                         path(late ? "share-b" : "share-a"), 0, 0, 1, true,
                                         {"--gone-after=3"});
        if (!share.ok()) GTEST_SKIP() << share.why();
        make_app();
        app->session().add_root(share.path());
        const std::string before = state_json();
        const int* saves = count_saves();
        disk::set_budget_for_testing(late ? 0ms : 60s);
        app->_mark_subtree(share.path(), true);
        wait_for_markings();
        const std::string said = status().toStdString();
        EXPECT_EQ(
            said.rfind(
                "  Nothing was marked: Transport endpoint is not connected: " + share.path() + "/Show/S", 0),
            0u)
            << said;
        EXPECT_TRUE(watched().empty());
        app->session().wait_for_saves();  // their reports come from the writer
        EXPECT_EQ(*saves, 0);
        EXPECT_EQ(state_json(), before);
        EXPECT_TRUE(model().loaded(state::norm(share.path() + "/Show")));
        app.reset();  // before the share goes
    }
#endif
}

}  // namespace
