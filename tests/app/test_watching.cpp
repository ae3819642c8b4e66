// The tree following the disk through the real window: new entries in their
// place, removed ones gone with their bookkeeping, bursts gathered into one
// relisting, links, icons above a change, and what happens without events.
#include <QItemSelectionModel>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "appearance.h"
#include "harness.h"
#include "panel_rows.h"
#include "watch_settle.h"

namespace {

namespace fs = std::filesystem;

class WatchTest : public AppTest {
protected:
    void add_root(const std::string& rel) { app->session().add_root(path(rel)); }
    void expand(const std::string& rel) { app->tree().expand(model().index_of(key(rel))); }
    bool expanded(const std::string& rel) const { return app->tree().isExpanded(model().index_of(key(rel))); }
    // Counts each folder's relistings, by path key.
    void count_relistings() {
        QObject::connect(&model(), &LibraryModel::relisted,
                         [this](const std::string& id) { ++relistings[id]; });
    }
    std::map<std::string, int> relistings;
    // For each row of the Shows & Seasons tab, top to bottom, whether its
    // image is the check (else the yellow eye).
    std::vector<bool> shows_tab_done() const {
        std::vector<bool> out;
        for (QWidget* row : panel_rows(app->recent_panel().fold_inner())) {
            const QLabel* image = row_icon(row);
            if (image == nullptr) continue;  // the text of an empty tab
            const QImage shown = image->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
            const bool done = shown == app->look().icon_watched().convertToFormat(QImage::Format_ARGB32);
            EXPECT_TRUE(done || shown == app->look().icon_watching().convertToFormat(QImage::Format_ARGB32));
            out.push_back(done);
        }
        return out;
    }
};

TEST_F(WatchTest, NewEntriesAppearInTheirSortedPlaceAndTheRestStaysAsItWas) {
    mkdir("lib/s/b");
    touch("lib/s/b/x.mkv");
    touch("lib/s/a.mkv");
    touch("lib/s/c.mkv");
    make_app();
    add_root("lib");
    expand("lib");
    expand("lib/s");
    expand("lib/s/b");
    app->tree().selectionModel()->setCurrentIndex(model().index_of(key("lib/s/c.mkv")),
                                                  QItemSelectionModel::ClearAndSelect);
    app->session().set_watched(path("lib/s/B.MKV"), true);
    const std::string saved = state_json();
    ASSERT_FALSE(saved.empty());

    // As a copy does it: one file after another, and a folder.
    touch("lib/s/B.MKV");
    touch("lib/s/d.mkv");
    touch("lib/s/notes.txt");
    mkdir("lib/s/A");
    settle(*app);

    EXPECT_EQ(row_texts(key("lib/s")),
              (std::vector<QString>{"  A", "  b", " a.mkv", " B.MKV", " c.mkv", " d.mkv"}));
    EXPECT_EQ(row_ids(key("lib/s/A")), std::vector<std::string>{key("lib/s/A") + DUMMY_SUFFIX});
    EXPECT_EQ(model().node_path(key("lib/s/A")), path("lib/s/A"));
    EXPECT_EQ(icon_of(key("lib/s/B.MKV")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib/s/d.mkv")), LibraryModel::Icon::unwatched);
    // Rows that were there keep being open, listed and selected.
    EXPECT_TRUE(expanded("lib/s/b"));
    EXPECT_EQ(row_texts(key("lib/s/b")), std::vector<QString>{" x.mkv"});
    EXPECT_EQ(model().id_of(app->tree().currentIndex()), key("lib/s/c.mkv"));
    // The disk's changes are never written anywhere.
    EXPECT_EQ(state_json(), saved);
}

TEST_F(WatchTest, ARemovedFolderLeavesWithItsRowsAndItsWatches) {
    touch("lib/show/s1/e1.mkv");
    touch("lib/show/s1/deep/e2.mkv");
    touch("lib/show/s2/e1.mkv");
    make_app();
    add_root("lib");
    for (const char* f : {"lib", "lib/show", "lib/show/s1", "lib/show/s1/deep"}) expand(f);
    ASSERT_TRUE(app->session().folder_watcher().covers(path("lib/show/s1/deep")));

    fs::remove_all(path("lib/show/s1"));
    settle(*app);

    EXPECT_EQ(row_texts(key("lib/show")), std::vector<QString>{"  s2"});
    for (const char* gone :
         {"lib/show/s1", "lib/show/s1/e1.mkv", "lib/show/s1/deep", "lib/show/s1/deep/e2.mkv"}) {
        EXPECT_FALSE(model().exists(key(gone))) << gone;
        EXPECT_FALSE(app->session().folder_watcher().covers(path(gone))) << gone;
    }
    EXPECT_TRUE(app->session().folder_watcher().covers(path("lib/show/s2")));

    // The same name again is a new, unlisted folder.
    touch("lib/show/s1/e9.mkv");
    settle(*app);
    EXPECT_EQ(row_texts(key("lib/show")), (std::vector<QString>{"  s1", "  s2"}));
    EXPECT_EQ(row_ids(key("lib/show/s1")), std::vector<std::string>{key("lib/show/s1") + DUMMY_SUFFIX});
}

// A folder deleted and made again before the window reads a single event:
// its row stays, on a new folder, whatever order the events come in. The
// parent's listing alone finds the folder under its name is another one.
TEST_F(WatchTest, AFolderRemovedAndMadeAgainAtOnceIsStillFollowed) {
    for (const bool parent_first : {false, true}) {
        SCOPED_TRACE(parent_first ? "the parent's listing first" : "as the events come");
        fs::remove_all(path("lib"));
        touch("lib/s/e1.mkv");
        make_app();
        add_root("lib");
        expand("lib");
        expand("lib/s");
        fs::remove_all(path("lib/s"));
        touch("lib/s/e2.mkv");
        if (parent_first) {
            model().relist(key("lib"));
            EXPECT_EQ(row_texts(key("lib/s")), std::vector<QString>{" e2.mkv"});
            EXPECT_TRUE(expanded("lib/s"));
        }
        settle(*app);
        EXPECT_EQ(row_texts(key("lib/s")), std::vector<QString>{" e2.mkv"});
        touch("lib/s/e3.mkv");
        settle(*app);
        EXPECT_EQ(row_texts(key("lib/s")), (std::vector<QString>{" e2.mkv", " e3.mkv"}));
        app.reset();
    }
}

TEST_F(WatchTest, ABurstOfChangesListsEachFolderOnceAWindow) {
    mkdir("lib/s");
    mkdir("lib/t");
    make_app();
    count_relistings();
    add_root("lib");
    expand("lib");
    expand("lib/s");
    expand("lib/t");

    // Everything written before the window reads a single event.
    for (int round = 1; round <= 2; ++round) {
        for (int i = 0; i < 300; ++i) touch("lib/s/e" + std::to_string(round * 1000 + i) + ".mkv");
        touch("lib/t/e" + std::to_string(round) + ".mkv");
        settle(*app);
        EXPECT_EQ(relistings[key("lib/s")], round);
        EXPECT_EQ(relistings[key("lib/t")], round);
        EXPECT_EQ(row_ids(key("lib/s")).size(), 300u * static_cast<unsigned>(round));
    }
    EXPECT_EQ(relistings.count(key("lib")), 0u);  // its own entries never changed
}

TEST_F(WatchTest, EveryPathToAFolderFollowsIt) {
    touch("lib/real/e1.mkv");
    symlink(path("lib/real"), "lib/alias");
    make_app();
    add_root("lib");
    expand("lib");
    expand("lib/real");
    expand("lib/alias");

    touch("lib/real/e2.mkv");
    settle(*app);
    EXPECT_EQ(row_texts(key("lib/real")), (std::vector<QString>{" e1.mkv", " e2.mkv"}));
    EXPECT_EQ(row_texts(key("lib/alias")), (std::vector<QString>{" e1.mkv", " e2.mkv"}));

    // One path let go, the other keeps following.
    model().remove(key("lib/real"));
    fs::remove(path("lib/real/e1.mkv"));
    settle(*app);
    EXPECT_EQ(row_texts(key("lib/alias")), std::vector<QString>{" e2.mkv"});
}

TEST_F(WatchTest, TheIconsAboveAChangeFollowIt) {
    touch("lib/show/s1/e1.mkv");
    touch("lib/show/s1/e2.mkv");
    mkdir("lib/other");
    make_app();
    app->session().set_watching(path("lib/show"), true);
    app->session().set_watching(path("lib/show/s1"), true);
    app->session().set_watched(path("lib/show/s1/e1.mkv"), true);
    add_root("lib");
    expand("lib");
    expand("lib/show");
    expand("lib/other");
    ASSERT_EQ(icon_of(key("lib/show")), LibraryModel::Icon::watching);
    ASSERT_EQ(shows_tab_done(), (std::vector<bool>{false, false}));

    // s1 itself is not listed: the window learns of it as the counts do.
    app->session().watch_folder(path("lib/show/s1"));
    fs::remove(path("lib/show/s1/e2.mkv"));
    settle(*app);
    EXPECT_EQ(icon_of(key("lib/show/s1")), LibraryModel::Icon::watched);
    EXPECT_EQ(icon_of(key("lib/show")), LibraryModel::Icon::watched);
    EXPECT_EQ(shows_tab_done(), (std::vector<bool>{true, true}));

    // A change away from every watching folder leaves the tab alone: its rows
    // are the same widgets.
    const std::vector<QWidget*> after = panel_rows(app->recent_panel().fold_inner());
    touch("lib/other/new.mkv");
    settle(*app);
    EXPECT_EQ(row_texts(key("lib/other")), std::vector<QString>{" new.mkv"});
    EXPECT_EQ(panel_rows(app->recent_panel().fold_inner()), after);
    EXPECT_EQ(shows_tab_done(), (std::vector<bool>{true, true}));
}

TEST_F(WatchTest, WithoutEventsTheTreeFollowsWhenTheWindowIsActivated) {
    struct Mode {
        const char* name;
        bool no_inotify;
        bool overflow;
    };
    for (const Mode mode : {Mode{"no events", true, false}, Mode{"lost events", false, true}}) {
        SCOPED_TRACE(mode.name);
        fs::remove_all(path("lib"));
        touch("lib/s/e1.mkv");
        if (mode.no_inotify) ::setenv("KINOLOOM_NO_INOTIFY", "1", 1);
        make_app();
        ::unsetenv("KINOLOOM_NO_INOTIFY");
        app->session().folder_watcher().simulate_overflow(mode.overflow);
        add_root("lib");
        expand("lib");
        expand("lib/s");
        EXPECT_EQ(app->session().folder_watcher().covers(path("lib/s")), !mode.no_inotify);

        touch("lib/s/e2.mkv");
        settle(*app);
        if (mode.no_inotify) {
            EXPECT_EQ(row_texts(key("lib/s")).size(), 1u);
            QEvent activate(QEvent::WindowActivate);
            QCoreApplication::sendEvent(app.get(), &activate);
        }
        EXPECT_EQ(row_texts(key("lib/s")), (std::vector<QString>{" e1.mkv", " e2.mkv"}));
        // F5 reads everything again, with or without events.
        touch("lib/s/e3.mkv");
        app->_refresh_library();
        EXPECT_EQ(row_texts(key("lib/s")).size(), 3u);
        app.reset();
    }
}

// Where no watch covers a listed folder (a network share, the watches run
// out), a shown tree checks its stamp every few seconds by itself; where
// every listed folder is covered, nothing runs.
TEST_F(WatchTest, AShownTreeFollowsTheFoldersNoWatchCoversBySeconds) {
    for (const bool no_inotify : {true, false}) {
        SCOPED_TRACE(no_inotify ? "no events" : "events");
        fs::remove_all(path("lib"));
        touch("lib/s/e1.mkv");
        if (no_inotify) ::setenv("KINOLOOM_NO_INOTIFY", "1", 1);
        make_app();
        ::unsetenv("KINOLOOM_NO_INOTIFY");
        model().set_poll_interval(50);
        add_root("lib");
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
        expand("lib");
        expand("lib/s");
        EXPECT_EQ(model().polling(), no_inotify);
        touch("lib/s/e2.mkv");
        // No activation, no F5.
        EXPECT_TRUE(QTest::qWaitFor([&] { return row_texts(key("lib/s")).size() == 2; }, 3000));
        app->hide();
        EXPECT_FALSE(model().polling());
        app.reset();
    }
}

// The system's watches run out: the status says so once, and the folders
// left without one are checked by their stamps.
TEST_F(WatchTest, RunningOutOfWatchesIsSaidOnce) {
    touch("lib/a/e1.mkv");
    touch("lib/b/e1.mkv");
    make_app();
    add_root("lib");
    expand("lib");
    const QString said = QStringLiteral("  Too many folders to watch: changes may show a few seconds late");
    EXPECT_NE(status(), said);
    app->session().folder_watcher().simulate_no_watch_left(true);
    expand("lib/a");
    EXPECT_EQ(status(), said);
    app->_set_status(QStringLiteral("Ready"));
    expand("lib/b");
    EXPECT_EQ(status(), QStringLiteral("  Ready"));
    EXPECT_FALSE(app->session().covers(path("lib/b")));
}

// Nothing of it in the tree: the Episodes row alone keeps its folder watched.
TEST_F(WatchTest, NextTurnsOnWhenTheFollowingEpisodeIsCopiedIn) {
    touch("lib/Show/S1/E01.mkv");
    write_state("{\"recent\": [\"" + path("lib/Show/S1/E01.mkv") + "\"]}");
    make_app();
    QPushButton* next = row_button(panel_rows(app->recent_panel().ep_inner())[0]);
    ASSERT_FALSE(next->isEnabled());
    const std::string saved = state_json();
    touch("lib/Show/S1/E02.mkv");
    settle(*app);
    EXPECT_TRUE(next->isEnabled());
    EXPECT_EQ(state_json(), saved);
}

}  // namespace
