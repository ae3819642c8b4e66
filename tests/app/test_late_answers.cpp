// The tree's menu and a play on a share that is slow to answer or does not
// answer at all: the window goes on, and what comes late ends as it would
// have in time.
#include <QAction>
#include <QMenu>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../helpers/slowfs_mount.h"
#include "disk_work.h"
#include "harness.h"
#include "panel_rows.h"
#include "paths.h"
#include "stall_probe.h"

namespace {

using namespace std::chrono_literals;

class LateAnswersTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const char* f :
             {"src/Show/Season 1/E01.mkv", "src/Show/Season 2/E01.mkv", "src/Other/Season 1/E01.mkv"})
            touch(f);
        make_app();
        app->show();
    }
    // The share, its root added and its first level listed.
    void open(const std::string& share) {
        app->session().add_root(share);
        app->tree()._populate(state::norm(share));
    }
    void right_click(const std::string& folder) {
        app->tree()._populate(state::norm(paths::dirname(folder, paths::native)));
        const QModelIndex index = model().index_of(state::norm(folder));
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
    static void settle() { QTRY_COMPARE_WITH_TIMEOUT(disk::busy(), 0, 10000); }
};

// Past the budget the menu opens without its watching entry, which comes in
// its place while the menu is open, and not into a menu closed or opened on
// another row since.
TEST_F(LateAnswersTest, TheWatchingEntryComesInItsPlaceWhileTheMenuIsOpen) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("src"), path("share"), 30, 0, 0);
    if (!share.ok()) GTEST_SKIP() << share.why();
    open(share.path());
    const std::string season = share.path() + "/Show/Season 1";
    app->session().set_watching(season, true);
    const QString sep;
    const std::vector<QString> rest = {QStringLiteral("Mark all as watched"),
                                       QStringLiteral("Clear all watch status")};
    const std::vector<QString> full = {QStringLiteral("Stop watching"), sep, rest[0], rest[1]};
    right_click(season);
    const std::vector<QString> fast = entries();
    EXPECT_EQ(fast, full);
    app->tree().menu()->hide();

    disk::set_budget_for_testing(0ms);
    right_click(season);
    EXPECT_EQ(entries(), rest);
    settle();
    EXPECT_EQ(entries(), fast);
    app->tree().menu()->actions().front()->trigger();
    EXPECT_FALSE(app->session().store().is_watching(season));

    // Closed before the answer: it stays as it was.
    right_click(season);
    app->tree().menu()->hide();
    settle();
    EXPECT_EQ(entries(), rest);
    // Opened on another row meanwhile: the first answer is dropped.
    right_click(season);
    right_click(share.path() + "/Other");
    settle();
    EXPECT_EQ(entries(), (std::vector<QString>{QStringLiteral("Mark as watching"), sep, rest[0], rest[1]}));
    app.reset();  // before the share goes
#endif
}

// A play whose season test comes late: the season comes first when it
// answers, the changes of the watching folders asked meanwhile wait for it,
// and the state file ends with the bytes of the same plays in time.
TEST_F(LateAnswersTest, APlayWhoseSeasonAnswersLateEndsAsOneInTime) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("src"), path("share"), 0, 30, 0);
    if (!share.ok()) GTEST_SKIP() << share.why();
    const std::string s = share.path();
    const std::string start = state_json();
    int saves = 0;
    const auto plays = [&] {
        app->session().record_play(s + "/Show/Season 1/E01.mkv");
        app->session().set_watching(s + "/Other/Season 1", true);
        app->session().record_play(s + "/Show/Season 2/E01.mkv");
        app->session().set_watched(s + "/Other/Season 1/E01.mkv", true);
    };
    const auto watching = [&] {
        const auto& w = app->session().store().watching();
        return std::vector<std::string>(w.begin(), w.end());
    };
    open(s);
    app->session().store_for_testing().on_saved([&](const std::optional<std::string>&) { ++saves; });
    plays();
    const std::vector<std::string> order = {s + "/Show/Season 2", s + "/Other/Season 1",
                                            s + "/Show/Season 1"};
    EXPECT_EQ(watching(), order);
    const std::string fast = state_json();
    const int fast_saves = saves;

    write_state(start);
    make_app();
    open(s);
    saves = 0;
    app->session().store_for_testing().on_saved([&](const std::optional<std::string>&) { ++saves; });
    disk::set_budget_for_testing(0ms);
    int told = 0;
    QObject::connect(&app->session(), &LibrarySession::watching_changed, [&] { ++told; });
    plays();
    EXPECT_TRUE(watching().empty());
    EXPECT_TRUE(app->session().store().is_watched(s + "/Other/Season 1/E01.mkv"));
    EXPECT_EQ(told, 0);
    settle();
    EXPECT_EQ(watching(), order);
    EXPECT_EQ(told, 3);
    EXPECT_EQ(saves, fast_saves);
    EXPECT_EQ(state_json(), fast);
    app.reset();  // before the share goes
#endif
}

// A folder whose reads never answer: its menu opens and an episode in it
// plays, and the window goes on meanwhile.
TEST_F(LateAnswersTest, AHungFolderKeepsTheWindowAliveThroughItsMenuAndAPlay) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("src"), path("share"), 0, 0, 600, true,
                                     {"--hang=Show/Season 1"});
    if (!share.ok()) GTEST_SKIP() << share.why();
    open(share.path());
    app->tree()._populate(state::norm(share.path() + "/Show"));
    // The player starts only for a file that is there: its name is known before the read hangs.
    ASSERT_TRUE(std::filesystem::is_regular_file(share.path() + "/Show/Season 1/E01.mkv"));
    disk::set_budget_for_testing(disk::BUDGET);
    testing_support::StallProbe probe;
    const std::string season = share.path() + "/Show/Season 1";
    right_click(season);
    const std::vector<QString> rest = {QStringLiteral("Mark all as watched"),
                                       QStringLiteral("Clear all watch status")};
    EXPECT_EQ(entries(), rest);
    QTest::qWait(300);
    EXPECT_EQ(entries(), rest);
    app->tree().menu()->hide();
    app->_play_path(season + "/E01.mkv");
    QTest::qWait(300);
    EXPECT_TRUE(app->session().store().is_watched(season + "/E01.mkv"));
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);

    share.release();
    settle();
    // The play made the season first among the watching folders.
    EXPECT_EQ(app->session().store().watching().front(), season);
    right_click(season);
    settle();
    EXPECT_EQ(entries(),
              (std::vector<QString>{QStringLiteral("Stop watching"), QString(), rest[0], rest[1]}));
    app.reset();  // before the share goes
#endif
}

}  // namespace

// The Shows & Seasons rows on a share slow to answer: each row stays as it
// was until its folder's test answers, and then the rows are those a test
// in time gives.
TEST_F(LateAnswersTest, ShowsAndSeasonsRowsWaitForTheirFoldersTestsAndEndAsInTime) {
#ifndef KINOLOOM_SLOWFS
    GTEST_SKIP() << "the slowfs fixture is not built here";
#else
    testing_support::SlowMount share(KINOLOOM_SLOWFS, path("src"), path("share"), 0, 40, 0);
    if (!share.ok()) GTEST_SKIP() << share.why();
    const std::string here = share.path() + "/Show/Season 1";
    const std::string gone = share.path() + "/Gone";
    const auto labels = [&] {
        std::vector<QString> out;
        for (QWidget* row : panel_rows(app->recent_panel().fold_inner()))
            if (QLabel* l = row_label(row)) out.push_back(l->text());
        return out;
    };
    const auto watch_both = [&] {
        app->session().store_for_testing().set_list_for_testing(state::AppState::List::watching, {gone});
        app->session().set_watching(here, true);
    };
    watch_both();
    const std::vector<QString> in_time = labels();
    EXPECT_EQ(in_time, (std::vector<QString>{QStringLiteral("Show  ›  Season 1")}));

    // The folder comes; its test answers late, and until then its row stays
    // as it last was: not there.
    mkdir("src/Gone");
    disk::set_budget_for_testing(0ms);
    app->session().set_watching(here, false);
    watch_both();
    EXPECT_EQ(labels().size(), 1u);
    settle();
    QTRY_COMPARE_WITH_TIMEOUT(labels(), (std::vector<QString>{in_time[0], QStringLiteral("Gone")}), 5000);
#endif
}
