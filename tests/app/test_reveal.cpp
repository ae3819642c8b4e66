// Revealing a path: every folder down to it listed and opened, the deepest
// item reached selected, search mode left first.
#include <QApplication>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <chrono>

#include "../helpers/slowfs_mount.h"
#include "disk_work.h"
#include "harness.h"
#include "stall_probe.h"

namespace {

const QString NOT_IN_LIBRARY =
    QStringLiteral("  That file's folder isn't in your library — use “Add Folder…”");

class RevealTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        touch("lib/Show/Season 1/E01.mkv");
        touch("lib/Show/Season 1/E02.mkv");
        touch("lib/Show/Season 1/notes.txt");
        touch("lib/Other/x.mkv");
        mkdir("lib2");
        make_app();
        add_root("lib");
        add_root("lib2");
    }
    void add_root(const std::string& rel) { app->session().add_root(path(rel)); }
    std::string current() const { return app->tree().tree_model().id_of(app->tree().currentIndex()); }
    std::vector<std::string> selected() const {
        std::vector<std::string> out;
        for (const QModelIndex& i : app->tree().selectionModel()->selectedRows())
            out.push_back(app->tree().tree_model().id_of(i));
        return out;
    }
    bool open(const std::string& id) const {
        return app->tree().isExpanded(app->tree().tree_model().index_of(id));
    }
};

TEST_F(RevealTest, OpensEveryFolderDownToTheTargetAndSelectsIt) {
    QWidget* focus_before = QApplication::focusWidget();
    struct Case {
        const char* target;
        const char* selected;
        std::vector<const char*> opened;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"lib/Show/Season 1/E02.mkv",
         "lib/Show/Season 1/E02.mkv",
         {"lib", "lib/Show", "lib/Show/Season 1"},
         "Revealed E02.mkv"},
        // A folder (from the Shows & Seasons tab) is itself listed and opened.
        {"lib/Show", "lib/Show", {"lib", "lib/Show"}, "Revealed Show"},
        {"lib", "lib", {"lib"}, "Revealed lib"},
        // The walk stops at the first missing item: a deleted file, a non-video.
        {"lib/Show/Season 1/gone.mkv", "lib/Show/Season 1", {"lib/Show/Season 1"}, "Revealed gone.mkv"},
        {"lib/Show/Season 1/notes.txt", "lib/Show/Season 1", {"lib/Show/Season 1"}, "Revealed notes.txt"},
        {"lib/Other/../Show/./Season 1/E01.mkv",
         "lib/Show/Season 1/E01.mkv",
         {"lib/Show"},
         "Revealed E01.mkv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        app->_reveal(path(c.target));
        EXPECT_EQ(current(), key(c.selected));
        EXPECT_EQ(selected(), std::vector<std::string>{key(c.selected)});
        for (const char* f : c.opened) {
            EXPECT_TRUE(open(key(f))) << f;
            EXPECT_TRUE(model().loaded(key(f))) << f;
        }
        EXPECT_EQ(status(), QStringLiteral("  ") + QString::fromUtf8(c.status));
    }
    // Files are neither listed nor opened, other folders stay as they were.
    EXPECT_FALSE(model().loaded(key("lib/Other")));
    EXPECT_EQ(QApplication::focusWidget(), focus_before);
}

TEST_F(RevealTest, TargetOutsideEveryRootOnlySetsTheStatus) {
    app->_reveal(path("lib/Show"));
    touch("lib22/a.mkv");
    for (const char* outside : {"lib22/a.mkv", "elsewhere/b.mkv"}) {
        SCOPED_TRACE(outside);
        app->_reveal(path(outside));  // "lib" and "lib2" are prefixes of "lib22", not containers
        EXPECT_EQ(status(), NOT_IN_LIBRARY);
        EXPECT_EQ(current(), key("lib/Show"));
    }
}

TEST_F(RevealTest, FirstContainingRootInTreeOrderIsUsed) {
    touch("lib2/Show/Season 1/E01.mkv");
    add_root("lib2/Show");
    app->_reveal(path("lib2/Show/Season 1/E01.mkv"));
    EXPECT_EQ(current(), key("lib2/Show/Season 1/E01.mkv"));
    // Listed through lib2, the first root that contains it; lib2 skips the
    // subfolder that already has a row as a root of its own.
    EXPECT_TRUE(model().loaded(key("lib2")));
    EXPECT_EQ(app->tree().tree_model().parent_id(key("lib2/Show")), "");
    EXPECT_EQ(app->tree().tree_model().parent_id(key("lib2/Show/Season 1")), key("lib2/Show"));
}

TEST_F(RevealTest, FileSystemRootContainsEveryPath) {
    app->_remove_root(path("lib"));
    app->_remove_root(path("lib2"));
    app->session().add_root("/");
    app->_reveal(path("lib/Show/Season 1/E01.mkv"));
    EXPECT_EQ(current(), key("lib/Show/Season 1/E01.mkv"));
    EXPECT_TRUE(open("/"));
}

TEST_F(RevealTest, LeavesSearchModeFirst) {
    for (const bool inside : {true, false}) {
        SCOPED_TRACE(inside);
        app->search_bar()._set_search_text(QStringLiteral("season"));
        app->search_bar()._search_after()->stop();
        app->search_bar()._do_search();
        ASSERT_TRUE(app->search_bar()._searching());

        app->_reveal(inside ? path("lib/Show/Season 1/E01.mkv") : path("nowhere/x.mkv"));
        EXPECT_FALSE(app->search_bar()._searching());
        EXPECT_TRUE(app->search_bar().search_var()->text().isEmpty());
        EXPECT_EQ(row_ids(), (std::vector<std::string>{key("lib"), key("lib2")}));
        EXPECT_EQ(status(), inside ? QStringLiteral("  Revealed E01.mkv") : NOT_IN_LIBRARY);
        if (inside) {
            EXPECT_EQ(current(), key("lib/Show/Season 1/E01.mkv"));
        }

        // Emptying the field restarted the timer; firing it changes nothing.
        ASSERT_TRUE(app->search_bar()._search_after()->isActive());
        app->search_bar()._search_after()->stop();
        app->search_bar()._do_search();
        EXPECT_EQ(status(), inside ? QStringLiteral("  Revealed E01.mkv") : NOT_IN_LIBRARY);
        EXPECT_TRUE(open(key("lib")) || !inside);
    }
}

using namespace std::chrono_literals;

TEST_F(RevealTest, PastTheBudgetItSelectsTheRowWhenTheListingsCome) {
    app->_set_status(QStringLiteral("before"));
    disk::set_budget_for_testing(0ms);
    const std::string target = "lib/Show/Season 1/E02.mkv";
    app->_reveal(path(target));
    QTRY_COMPARE_WITH_TIMEOUT(current(), key(target), 5000);
    EXPECT_EQ(selected(), std::vector<std::string>{key(target)});
    for (const char* f : {"lib", "lib/Show", "lib/Show/Season 1"}) EXPECT_TRUE(open(key(f))) << f;
    EXPECT_EQ(status(), QStringLiteral("  Revealed E02.mkv"));
}

// A root whose reading never answers: the loop goes on, and a reveal
// elsewhere takes the place of the one waiting for it, which stays dropped
// when the root answers at last.
TEST_F(RevealTest, AHungRootKeepsTheLoopAliveAndAnotherRevealDropsItsReveal) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    touch("share-src/Show/e1.mkv");
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("share-src"), path("share"), 0, 0, 1, true,
                                     {"--hang=."});
    if (!share.ok()) GTEST_SKIP() << share.why();
    app->session().add_root(share.path());
    disk::set_budget_for_testing(disk::BUDGET);
    testing_support::StallProbe probe;
    app->_set_status(QStringLiteral("before"));
    app->_reveal(share.path() + "/Show/e1.mkv");
    QTest::qWait(300);
    EXPECT_EQ(status(), QStringLiteral("  before"));
    EXPECT_TRUE(open(state::norm(share.path())));  // waiting, with its placeholder shown

    app->_reveal(path("lib/Show/Season 1/E01.mkv"));
    QTRY_COMPARE_WITH_TIMEOUT(current(), key("lib/Show/Season 1/E01.mkv"), 5000);
    EXPECT_EQ(status(), QStringLiteral("  Revealed E01.mkv"));

    share.release();
    QTRY_VERIFY_WITH_TIMEOUT(model().loaded(state::norm(share.path())), 5000);
    QTest::qWait(50);
    EXPECT_EQ(current(), key("lib/Show/Season 1/E01.mkv"));
    EXPECT_EQ(status(), QStringLiteral("  Revealed E01.mkv"));
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);
    app.reset();  // before the share goes
#endif
}

}  // namespace
