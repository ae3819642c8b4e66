// Folder search through the real window: the debounce, the walk order, the
// limit, the info row and leaving search mode; past the budget, its progress,
// its cancelling, and a library folder whose share stops answering.
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <chrono>

#include "../core/testdir.h"
#include "../helpers/slowfs_mount.h"
#include "disk_work.h"
#include "harness.h"
#include "paths.h"
#include "stall_probe.h"

namespace {

const QString Q_OPEN = QStringLiteral("“");
const QString Q_CLOSE = QStringLiteral("”");

class SearchTest : public AppTest {
protected:
    // A library root "lib" already in the store and the tree.
    MediaPlayerApp& app_with_root(const std::string& rel = "lib") {
        mkdir(rel);
        MediaPlayerApp& a = make_app();
        add_root(rel);
        return a;
    }
    void add_root(const std::string& rel) { app->session().add_root(path(rel)); }
    // Types into the field and lets the pending search run.
    void search_for(const QString& text) {
        app->search_bar()._set_search_text(text);
        ASSERT_NE(app->search_bar()._search_after(), nullptr);
        ASSERT_TRUE(app->search_bar()._search_after()->isActive());
        app->search_bar()._search_after()->stop();
        app->search_bar()._do_search();
    }
    std::string label(const std::string& parent, const std::string& name) {
        return "  " + parent + "  ›  " + name;
    }
};

TEST_F(SearchTest, TypingRunsOneSearchAfterTheLastChangeForTheWholeText) {
    mkdir("lib/Alpha");
    mkdir("lib/Alps");
    app_with_root();
    const std::vector<std::string> before = row_ids();

    app->search_bar()._set_search_text(QStringLiteral("a"));
    ASSERT_NE(app->search_bar()._search_after(), nullptr);
    QSignalSpy fired(app->search_bar()._search_after(), &QTimer::timeout);
    app->search_bar()._set_search_text(QStringLiteral("al"));
    app->search_bar()._set_search_text(QStringLiteral("alph"));
    // Nothing has run yet: the tree still shows the library.
    EXPECT_EQ(row_ids(), before);
    EXPECT_FALSE(app->search_bar()._searching());
    EXPECT_TRUE(app->search_bar()._search_after()->isSingleShot());

    ASSERT_TRUE(fired.wait(5000));
    EXPECT_EQ(fired.count(), 1);
    EXPECT_TRUE(app->search_bar()._searching());
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib/Alpha")});
    EXPECT_EQ(status(), "  1 folder(s) match " + Q_OPEN + "alph" + Q_CLOSE);
}

TEST_F(SearchTest, DirectoryMatchesComeBeforeDeeperOnesAndResultsAreExpandable) {
    mkdir("lib/Omicron/Delta");
    mkdir("lib/Beta");
    mkdir("lib/alpha/Gamma");
    touch("lib/alpha/Gamma/banana.mkv");  // files never match
    app_with_root();

    search_for(QStringLiteral("  A \t"));
    EXPECT_EQ(row_ids(), (std::vector<std::string>{key("lib/alpha"), key("lib/Beta"), key("lib/alpha/Gamma"),
                                                   key("lib/Omicron/Delta")}));
    EXPECT_EQ(row_texts()[0].toStdString(), label("lib", "alpha"));
    EXPECT_EQ(row_texts()[2].toStdString(), label("alpha", "Gamma"));
    EXPECT_EQ(status(), "  4 folder(s) match " + Q_OPEN + "a" + Q_CLOSE);
    // The field keeps what was typed.
    EXPECT_EQ(app->search_bar().search_var()->text(), QStringLiteral("  A \t"));

    // Each result has its placeholder and lists like any folder; the inner
    // match already has a row, so the outer one does not list it again.
    const std::string alpha = key("lib/alpha");
    EXPECT_EQ(row_ids(alpha), std::vector<std::string>{alpha + DUMMY_SUFFIX});
    EXPECT_EQ(model().node_type(alpha), LibraryModel::Kind::folder);
    EXPECT_EQ(model().node_path(alpha), path("lib/alpha"));
    app->tree()._populate(alpha);
    EXPECT_TRUE(row_ids(alpha).empty());
    const std::vector<std::string> ids = all_ids();
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(),
                            [&](const std::string& id) { return model().node_path(id).has_value(); }),
              4);
}

TEST_F(SearchTest, NestedRootsLinksAndRootNames) {
    mkdir("lib/Shows/Drama");
    mkdir("elsewhere/Drama Deep");
    symlink(path("elsewhere"), "lib/Drama Link");
    app_with_root();
    add_root("lib/Shows");  // a root inside the first one

    struct Case {
        const char* query;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases = {
        // Found under lib first, and only once although both roots reach it.
        {"drama", {key("lib/Drama Link"), key("lib/Shows/Drama")}},
        // A root's own name matches only where it is a subfolder of another root.
        {"shows", {key("lib/Shows")}},
        {"lib", {}},
        // The link matches but is not entered.
        {"deep", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        search_for(QString::fromUtf8(c.query));
        if (c.rows.empty()) {
            EXPECT_EQ(row_ids(), std::vector<std::string>{INFO_ID});
            EXPECT_EQ(row_texts()[0], "  No folders match " + Q_OPEN + QString::fromUtf8(c.query) + Q_CLOSE);
            EXPECT_EQ(model().node_type(INFO_ID), LibraryModel::Kind::info);
            EXPECT_FALSE(model().node_path(INFO_ID));
            EXPECT_TRUE(row_ids(INFO_ID).empty());
            EXPECT_EQ(status(), "  No folders match " + Q_OPEN + QString::fromUtf8(c.query) + Q_CLOSE);
        } else {
            EXPECT_EQ(row_ids(), c.rows);
        }
    }
}

TEST_F(SearchTest, TypedNamesMatchWhateverTheirLetterCase) {
    // The query is lower-cased as the folder names are: a name typed as it
    // is spelt on disk, or in capitals, always finds its folder.
    mkdir("lib/İstanbul");
    mkdir("lib/Ärzte");
    app_with_root();
    for (const char* typed : {"İstanbul", "İSTANBUL", "istanbul"}) {
        SCOPED_TRACE(typed);
        search_for(QString::fromUtf8(typed));
        EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib/İstanbul")});
    }
    search_for(QStringLiteral("ÄRZTE"));
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib/Ärzte")});
    EXPECT_EQ(status(), "  1 folder(s) match " + Q_OPEN + QStringLiteral("ärzte") + Q_CLOSE);
}

TEST_F(SearchTest, UnreadableFolderIsMatchedButNotSearched) {
    mkdir("lib/Locked Show/Season Hidden");
    mkdir("lib/Open Show");
    // As root, chmod 000 blocks nothing unless the override capabilities go;
    // they are the thread's own, so before the window's workers start.
    const testing_support::PermissionsEnforced enforced;
    app_with_root();
    if (!enforced.active() || !make_unreadable("lib/Locked Show"))
        GTEST_SKIP() << "running with the right to read every folder: chmod 000 blocks nothing here";
    search_for(QStringLiteral("s"));
    EXPECT_EQ(row_ids(), (std::vector<std::string>{key("lib/Locked Show"), key("lib/Open Show")}));
}

TEST_F(SearchTest, AtMostThreeHundredResults) {
    for (int i = 0; i < 301; ++i) mkdir("lib/Episode " + std::to_string(1000 + i));
    app_with_root();
    search_for(QStringLiteral("EP"));
    EXPECT_EQ(row_ids().size(), 300u);
    EXPECT_EQ(row_ids().back(), key("lib/Episode 1299"));
    EXPECT_EQ(status(), "  300 folder(s) match " + Q_OPEN + "ep" + Q_CLOSE);
}

TEST_F(SearchTest, EmptyingTheFieldLeavesSearchModeOnlyWhenItWasOn) {
    mkdir("lib/Alpha/Inner");
    app_with_root();
    app->tree()._populate(key("lib"));

    // Not searching: emptying an empty field restarts the timer, then changes nothing.
    app->_set_status(QStringLiteral("untouched"));
    app->search_bar()._clear_search();
    ASSERT_NE(app->search_bar()._search_after(), nullptr);
    EXPECT_TRUE(app->search_bar()._search_after()->isActive());
    app->search_bar()._do_search();
    EXPECT_EQ(status(), QStringLiteral("  untouched"));
    EXPECT_TRUE(model().loaded(key("lib")));

    search_for(QStringLiteral("alpha"));
    app->tree()._populate(key("lib/Alpha"));
    // The same query again, spelled differently, searches afresh and closes the opened result.
    search_for(QStringLiteral("ALPHA "));
    EXPECT_FALSE(model().loaded(key("lib/Alpha")));

    // White space only counts as empty; the library comes back closed and unlisted.
    search_for(QStringLiteral("   "));
    EXPECT_FALSE(app->search_bar()._searching());
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib")});
    for (const std::string& id : all_ids()) EXPECT_FALSE(model().loaded(id)) << id;
    EXPECT_EQ(status(), QStringLiteral("  Ready"));

    // Escape / ✕ while searching: the field is emptied and the tree returns when the timer fires.
    search_for(QStringLiteral("alpha"));
    app->search_bar()._clear_search();
    EXPECT_TRUE(app->search_bar().search_var()->text().isEmpty());
    EXPECT_TRUE(app->search_bar()._searching());
    QSignalSpy fired(app->search_bar()._search_after(), &QTimer::timeout);
    ASSERT_TRUE(fired.wait(5000));
    EXPECT_FALSE(app->search_bar()._searching());
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib")});
}

TEST_F(SearchTest, ResultsCarryTheWatchingIcon) {
    mkdir("lib/Show/Season 1");
    touch("lib/Show/Season 1/e1.mkv");
    app_with_root();
    app->session().set_watching(path("lib/Show/Season 1"), true);
    search_for(QStringLiteral("s"));
    EXPECT_EQ(icon_of(key("lib/Show")), LibraryModel::Icon::none);
    EXPECT_EQ(icon_of(key("lib/Show/Season 1")), LibraryModel::Icon::watching);
}

std::string slowfs_exe() {
#ifdef KINOLOOM_SLOWFS
    return KINOLOOM_SLOWFS;
#else
    return {};
#endif
}

// Past the budget the status counts the folders until the results come;
// typing again drops the search under way, whose results never show. (On
// a share that takes 100 ms a listing, so that every search is late.)
TEST_F(SearchTest, PastTheBudgetTheStatusCountsFoldersAndTypingAgainCancels) {
    mkdir("src/Alpha");
    mkdir("src/Beta");
    const testing_support::SlowMount share(slowfs_exe(), path("src"), path("lib"), 100, 0);
    if (!share.ok()) GTEST_SKIP() << "skipped: " << share.why();
    make_app();
    add_root("lib");
    disk::set_budget_for_testing(std::chrono::milliseconds(0));

    search_for(QStringLiteral("alpha"));
    EXPECT_TRUE(app->tree().search_pending());
    EXPECT_TRUE(status().startsWith(QStringLiteral("  Searching… "))) << status().toStdString();
    EXPECT_TRUE(status().endsWith(QStringLiteral(" folders")));
    QTRY_COMPARE_WITH_TIMEOUT(row_ids(), std::vector<std::string>{key("lib/Alpha")}, 5000);
    EXPECT_EQ(status(), "  1 folder(s) match " + Q_OPEN + "alpha" + Q_CLOSE);

    search_for(QStringLiteral("beta"));
    ASSERT_TRUE(app->tree().search_pending());
    app->search_bar()._set_search_text(QStringLiteral("alp"));
    EXPECT_FALSE(app->tree().search_pending());
    // The dropped search has ended, and its result was never shown.
    QTRY_COMPARE_WITH_TIMEOUT(disk::busy(), 0, 5000);
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib/Alpha")});
    // The pending one then runs for what the field holds.
    QTRY_COMPARE_WITH_TIMEOUT(status(), "  1 folder(s) match " + Q_OPEN + "alp" + Q_CLOSE, 5000);
}

// A library folder on a share whose reads hang: the window never waits on
// it, the other folders' matches show once it is given up, F5, Escape and
// closing work, and once the share answers again its folders are found.
TEST_F(SearchTest, AShareThatStopsAnsweringHoldsUpNeitherTheWindowNorTheOtherFolders) {
    mkdir("src/Show A/Season 1");
    mkdir("src/Show B");
    mkdir("lib/Show D");
    const testing_support::SlowMount share(slowfs_exe(), path("src"), path("mnt"), 0, 0, 1, true,
                                           {"--hang=."});
    if (!share.ok()) GTEST_SKIP() << "skipped: " << share.why();
    make_app();
    add_root("mnt");  // first: the roots after it must not wait for it
    add_root("lib");
    disk::set_budget_for_testing(disk::BUDGET);
    const testing_support::StallProbe probe;
    const QString given_up =
        QStringLiteral("  Search stopped early: Not responding: ") + QString::fromStdString(path("mnt"));

    search_for(QStringLiteral("show"));
    EXPECT_TRUE(status().startsWith(QStringLiteral("  Searching… "))) << status().toStdString();
    QTRY_COMPARE_WITH_TIMEOUT(status(), given_up, 15000);
    EXPECT_EQ(row_ids(), std::vector<std::string>{key("lib/Show D")});
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);

    // F5 searches again, and waits for the share again without freezing,
    // counting the folders of the other root (it and its one subfolder).
    app->_refresh_library();
    EXPECT_TRUE(app->tree().search_pending());
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("  Searching… 2 folders"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(status(), given_up, 15000);

    // Escape while a search waits: it is dropped and the library comes back.
    search_for(QStringLiteral("sho"));
    ASSERT_TRUE(app->tree().search_pending());
    app->search_bar()._clear_search();
    EXPECT_FALSE(app->tree().search_pending());
    QTRY_COMPARE_WITH_TIMEOUT(row_ids(), (std::vector<std::string>{key("mnt"), key("lib")}), 5000);
    EXPECT_EQ(status(), QStringLiteral("  Ready"));
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);

    // Closing with a search waiting on the share does not wait for it.
    search_for(QStringLiteral("show"));
    ASSERT_TRUE(app->tree().search_pending());
    const auto t0 = std::chrono::steady_clock::now();
    app->close();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);

    share.release();
    QTRY_COMPARE_WITH_TIMEOUT(disk::busy(), 0, 10000);
    make_app();
    search_for(QStringLiteral("show"));
    QTRY_COMPARE_WITH_TIMEOUT(
        row_ids(), (std::vector<std::string>{key("mnt/Show A"), key("mnt/Show B"), key("lib/Show D")}), 5000);
    EXPECT_EQ(status(), "  3 folder(s) match " + Q_OPEN + "show" + Q_CLOSE);
}

}  // namespace
