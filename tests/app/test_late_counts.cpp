// Folder counts that come late: a folder whose read hangs holds up neither
// the window nor the other folders' icons, and shows none itself until its
// read comes back; one whose share fails part-way says so; with no budget at all, every count late, no row
// ever shows an icon or a count that a change has made wrong, and once the counts are in, every row shows
// what a fresh reading gives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <functional>
#include <string>
#include <vector>

#include "../helpers/slowfs_mount.h"
#include "disk_work.h"
#include "folder_rows.h"
#include "harness.h"
#include "panel_rows.h"
#include "paths.h"
#include "recent_panel.h"
#include "stall_probe.h"
#include "watch_settle.h"

namespace {

using Icon = LibraryModel::Icon;

class LateCountsTest : public AppTest {
protected:
    // Turns the event loop until done() holds, for at most ms.
    static bool wait_until(const std::function<bool()>& done, int ms = 20000) {
        QElapsedTimer clock;
        clock.start();
        while (!done()) {
            if (clock.elapsed() > ms) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    std::string tooltip(const std::string& id) const {
        return model().data(model().index_of(id), Qt::ToolTipRole).toString().toStdString();
    }
    // What a screen reader hears of the row (a library folder's tooltip is its path).
    std::string description(const std::string& id) const {
        return model().data(model().index_of(id), Qt::AccessibleDescriptionRole).toString().toStdString();
    }

    // What a folder's row should show now, read afresh.
    Icon want_icon(const std::string& p) const {
        const state::AppState& st = app->session().store();
        if (!st.is_watching(p)) return Icon::none;
        return library::folder_complete(p, st) ? Icon::watched : Icon::watching;
    }
    // With the icon the row shows: the icon is checked on its own.
    std::string want_description(const std::string& p, Icon shown) const {
        return folder_description(shown, library::folder_progress(p, app->session().store())).toStdString();
    }

    FolderRows& shows() const { return *dynamic_cast<FolderRows*>(app->recent_panel().fold_inner()); }
};

#ifdef KINOLOOM_SLOWFS
const char* const SLOWFS = KINOLOOM_SLOWFS;
#else
const char* const SLOWFS = "";
#endif

TEST_F(LateCountsTest, AHungFolderHoldsUpNeitherTheWindowNorTheOtherFolders) {
    for (const char* f : {"src/Good/S1/e1.mkv", "src/Hung/S1/e1.mkv", "src/Hung/S1/e2.mkv"}) touch(f);
    const testing_support::SlowMount share(SLOWFS, path("src"), path("share"), 0, 0, 1, true,
                                           {"--hang=Hung"});
    if (!share.ok()) GTEST_SKIP() << "skipped: " << share.why();
    // Released however the test ends: a read left hung would keep the process.
    struct Release {
        const testing_support::SlowMount& m;
        ~Release() { m.release(); }
    } released{share};
    const std::string s = share.path();
    write_state(R"({"roots": [")" + s + R"("], "watching": [")" + s + R"(", ")" + s + R"(/Good", ")" + s +
                R"(/Hung"], "watched": {")" + s + R"(/Good/S1/e1.mkv": true, ")" + s +
                R"(/Hung/S1/e1.mkv": true}})");
    disk::set_budget_for_testing(disk::BUDGET);
    make_app();
    testing_support::StallProbe probe;
    app->tree().expand(model().index_of(key("share")));

    // The folder beside the hung one gets its icon and its count.
    ASSERT_TRUE(wait_until([&] { return icon_of(key("share/Good")) == Icon::watched; }));
    EXPECT_EQ(tooltip(key("share/Good")), "All 1 watched");
    // The hung one, and the root whose count goes through it: no icon, and
    // once the read has hung past the limit, why.
    for (const char* rel : {"share", "share/Hung"}) {
        SCOPED_TRACE(rel);
        ASSERT_TRUE(wait_until([&] { return description(key(rel)) == "Could not read all of it"; }));
        EXPECT_EQ(icon_of(key(rel)), Icon::none);
    }
    EXPECT_EQ(tooltip(key("share/Hung")), "Could not read all of it");
    // The same in Shows & Seasons.
    ASSERT_EQ(shows().exact_count(), 3);
    EXPECT_EQ(shows().complete(1), std::optional<bool>(true));
    EXPECT_EQ(shows().complete(2), std::nullopt);
    EXPECT_EQ(shows().progress(2), "Could not read all of it");
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);

    share.release();
    ASSERT_TRUE(wait_until([&] { return icon_of(key("share/Hung")) == Icon::watching; }));
    ASSERT_TRUE(wait_until([&] { return icon_of(key("share")) == Icon::watching; }));
    EXPECT_EQ(description(key("share")), "being watched, 2 of 3 watched");
    EXPECT_EQ(tooltip(key("share/Hung")), "1 of 2 watched");
    ASSERT_TRUE(wait_until([&] { return shows().complete(2) == std::optional<bool>(false); }));
    EXPECT_EQ(shows().progress(2), "1 of 2 watched");
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);
}

// A share that fails one folder's reads (EIO): what goes through it shows no
// icon and says why, in the tree and in Shows & Seasons; the folder beside
// it is counted whole.
TEST_F(LateCountsTest, AFolderWhoseShareFailsPartWayShowsNoIconAndSaysSo) {
    for (const char* f : {"src/A/S1/e1.mkv", "src/Bad/S1/e1.mkv", "src/Bad/S2/e1.mkv"}) touch(f);
    const testing_support::SlowMount share(SLOWFS, path("src"), path("share"), 0, 0, 1, true,
                                           {"--eio=Bad/S2"});
    if (!share.ok()) GTEST_SKIP() << "skipped: " << share.why();
    const std::string s = share.path();
    write_state(R"({"roots": [")" + s + R"("], "watching": [")" + s + R"(", ")" + s + R"(/A", ")" + s +
                R"(/Bad"], "watched": {")" + s + R"(/A/S1/e1.mkv": true}})");
    make_app();
    app->tree().expand(model().index_of(key("share")));
    EXPECT_EQ(icon_of(key("share/A")), Icon::watched);
    EXPECT_EQ(tooltip(key("share/A")), "All 1 watched");
    for (const char* rel : {"share", "share/Bad"}) {
        EXPECT_EQ(icon_of(key(rel)), Icon::none) << rel;
        EXPECT_EQ(description(key(rel)), "Could not read all of it") << rel;
    }
    EXPECT_EQ(tooltip(key("share/Bad")), "Could not read all of it");
    ASSERT_EQ(shows().exact_count(), 3);
    EXPECT_EQ(shows().complete(1), std::optional<bool>(true));
    EXPECT_EQ(shows().complete(2), std::nullopt);
    EXPECT_EQ(shows().progress(2), "Could not read all of it");
    EXPECT_EQ(shows().description(2), "being watched, Could not read all of it");
}

// Every count late: after each change, while the answers come in, a row
// shows its right icon and count or none; at the end, every one is right.
TEST_F(LateCountsTest, WithNoBudgetNoWrongIconShowsAndTheLastAreRight) {
    for (const char* f :
         {"lib/Show/S1/e1.mkv", "lib/Show/S1/e2.mkv", "lib/Show/S2/e1.mkv", "lib/Other/S1/e1.mkv"})
        touch(f);
    make_app();
    app->session().set_relist_interval(0);
    app->session().add_root(path("lib"));
    for (const char* rel : {"lib", "lib/Show", "lib/Show/S1", "lib/Show/S2", "lib/Other"})
        app->_set_watching(path(rel), true);
    for (const char* rel : {"lib", "lib/Show", "lib/Other"}) app->tree().expand(model().index_of(key(rel)));
    disk::set_budget_for_testing(std::chrono::milliseconds(0));

    const std::vector<std::string> folders = {"lib",         "lib/Show",  "lib/Show/S1",
                                              "lib/Show/S2", "lib/Other", "lib/Other/S1"};
    // Settled: every answer in. The descriptions ask for their counts: they
    // are read only when asked for.
    const auto check = [&](bool settled, bool tips, const std::string& step) {
        for (const std::string& rel : folders) {
            const std::string id = key(rel);
            if (!model().exists(id)) continue;
            const Icon shown = icon_of(id);
            if (settled || shown != Icon::none) ASSERT_EQ(shown, want_icon(path(rel))) << step << ": " << rel;
            if (!tips) continue;
            // Without its count it says only whether it is watched.
            const std::string said = description(id);
            const std::string bare = status_words(LibraryModel::Kind::folder, shown).toStdString();
            if (settled || said != bare)
                ASSERT_EQ(said, want_description(path(rel), shown)) << step << ": " << rel;
        }
        FolderRows& rows = shows();
        for (QWidget* frame : panel_rows(&rows)) {
            const int row = rows.row_of(frame);
            const QVariant done = row_icon(frame)->property("complete");
            const std::string& p = rows.path(row);
            if (settled || done.isValid())
                ASSERT_EQ(done.isValid() && done.toBool(), want_icon(p) == Icon::watched)
                    << step << ": " << p;
        }
    };
    const auto settle_counts = [&](const std::string& step) {
        int i = 0;
        for (int quiet = 0; quiet < 3 && i < 100000; ++i) {
            QCoreApplication::processEvents();
            check(false, false, step);
            if (::testing::Test::HasFatalFailure()) return;
            quiet = disk::busy() == 0 ? quiet + 1 : 0;
        }
        ASSERT_LT(i, 100000) << step << ": the counts never settled";
        // The tooltips' counts asked for, and in.
        check(false, true, step);
        for (int quiet = 0, n = 0; quiet < 3 && n < 100000; ++n) {
            QCoreApplication::processEvents();
            quiet = disk::busy() == 0 ? quiet + 1 : 0;
        }
        check(true, true, step);
    };
    settle_counts("at first");

    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const std::vector<Step> steps = {
        {"play S1/e1", [&] { app->session().record_play(path("lib/Show/S1/e1.mkv")); }},
        {"mark S1/e2", [&] { app->_set_watched(path("lib/Show/S1/e2.mkv"), true); }},
        {"mark all of S2", [&] { app->_mark_subtree(path("lib/Show/S2"), true); }},
        {"a new episode in S2",
         [&] {
             touch("lib/Show/S2/e2.mkv");
             settle(*app);
         }},
        {"clear S1/e1", [&] { app->_set_watched(path("lib/Show/S1/e1.mkv"), false); }},
        {"stop watching Other", [&] { app->_set_watching(path("lib/Other"), false); }},
        {"mark all", [&] { app->_mark_subtree(path("lib"), true); }},
    };
    for (const Step& step : steps) {
        step.act();
        check(false, true, step.name);
        ASSERT_FALSE(HasFatalFailure());
        settle_counts(step.name);
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(icon_of(key("lib")), Icon::watched);
    EXPECT_EQ(description(key("lib")), "being watched, All 5 watched");
    EXPECT_EQ(tooltip(key("lib/Show")), "All 4 watched");
}

}  // namespace
