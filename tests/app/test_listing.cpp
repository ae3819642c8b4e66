// Folder rows listed off the GUI thread: past the budget the placeholder
// says "Listing…" until the rows come; answers that come too late for
// their row are dropped; a folder whose read hangs says it is not
// responding while the rest of the window goes on, and recovers.
#include <QBrush>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>
#include <chrono>

#include "../helpers/slowfs_mount.h"
#include "disk_work.h"
#include "harness.h"
#include "stall_probe.h"

namespace {

using namespace std::chrono_literals;

class ListingTest : public AppTest {
protected:
    void add_root(const std::string& rel) { app->session().add_root(path(rel)); }
    void expand(const std::string& rel) { app->tree().expand(model().index_of(key(rel))); }
    bool expanded(const std::string& rel) const { return app->tree().isExpanded(model().index_of(key(rel))); }
    QModelIndex index(const std::string& id) const { return model().index_of(id); }
    // Turns the event loop until every piece of work off the GUI thread has answered.
    static bool answered() {
        QTest::qWaitFor([] { return disk::busy() == 0; }, 5000);
        QCoreApplication::processEvents();
        return disk::busy() == 0;
    }
    static QColor muted() { return QGuiApplication::palette().color(QPalette::PlaceholderText); }
};

TEST_F(ListingTest, ALateListingSaysListingThenShowsTheRowsInOrderAndStaysOpen) {
    for (const char* d : {"lib/b", "lib/A"}) mkdir(d);
    for (const char* f : {"lib/x.mkv", "lib/notes.txt", "lib/C.MKV"}) touch(f);
    make_app();
    add_root("lib");
    QSignalSpy listed(&model(), &LibraryModel::listed);
    disk::set_budget_for_testing(0ms);

    expand("lib");
    const QModelIndex placeholder = index(key("lib") + DUMMY_SUFFIX);
    ASSERT_TRUE(placeholder.isValid());
    EXPECT_EQ(placeholder.data(Qt::DisplayRole).toString(), QStringLiteral("Listing\u2026"));
    EXPECT_EQ(placeholder.data(Qt::ForegroundRole).value<QBrush>().color(), muted());
    EXPECT_FALSE(model().loaded(key("lib")));
    EXPECT_TRUE(expanded("lib"));
    EXPECT_EQ(listed.count(), 0);

    ASSERT_TRUE(answered());
    EXPECT_TRUE(model().loaded(key("lib")));
    EXPECT_EQ(row_texts(key("lib")), (std::vector<QString>{"  A", "  b", " C.MKV", " x.mkv"}));
    EXPECT_EQ(row_ids(key("lib/b")), std::vector<std::string>{key("lib/b") + DUMMY_SUFFIX});
    EXPECT_FALSE(index(key("lib/b") + DUMMY_SUFFIX).data(Qt::DisplayRole).toString().size());
    EXPECT_TRUE(expanded("lib"));
    EXPECT_EQ(listed.count(), 1);

    // Asked again while out, a first listing is read once.
    expand("lib/b");
    app->tree().collapse(index(key("lib/b")));
    expand("lib/b");
    ASSERT_TRUE(answered());
    EXPECT_EQ(listed.count(), 2);
    EXPECT_TRUE(row_ids(key("lib/b")).empty());
}

TEST_F(ListingTest, ALateRelistingIsDroppedWhenItsRowIsGoneOrItWasAskedAgain) {
    touch("lib/s/e1.mkv");
    make_app();
    add_root("lib");
    expand("lib");
    expand("lib/s");
    QSignalSpy listed(&model(), &LibraryModel::listed);
    QSignalSpy relisted(&model(), &LibraryModel::relisted);
    disk::set_budget_for_testing(0ms);

    // Asked again while out: the first answer is dropped, the second read
    // sees the disk as it is after both changes.
    touch("lib/s/e2.mkv");
    EXPECT_TRUE(model().relist(key("lib/s")));
    touch("lib/s/e3.mkv");
    EXPECT_TRUE(model().relist(key("lib/s")));
    EXPECT_TRUE(model().relist(key("lib/s")));
    EXPECT_EQ(relisted.count(), 1);  // one read out at a time
    ASSERT_TRUE(answered());
    EXPECT_EQ(relisted.count(), 2);
    EXPECT_EQ(listed.count(), 1);
    EXPECT_EQ(row_texts(key("lib/s")), (std::vector<QString>{" e1.mkv", " e2.mkv", " e3.mkv"}));

    // Its row gone before it answers: nothing comes of it, even when a row
    // of the same folder is made meanwhile and left unlisted.
    touch("lib/s/e4.mkv");
    EXPECT_TRUE(model().relist(key("lib/s")));
    app->session().remove_root(path("lib"));
    app->session().add_root(path("lib"));
    ASSERT_TRUE(answered());
    EXPECT_EQ(listed.count(), 1);
    EXPECT_EQ(row_ids(key("lib")), std::vector<std::string>{key("lib") + DUMMY_SUFFIX});
    EXPECT_FALSE(model().exists(key("lib/s")));

    // Nor when its parent's listing takes its row away first.
    disk::set_budget_for_testing(60s);
    expand("lib");
    expand("lib/s");
    disk::set_budget_for_testing(0ms);
    EXPECT_TRUE(model().relist(key("lib/s")));
    std::filesystem::remove_all(path("lib/s"));
    disk::set_budget_for_testing(60s);
    EXPECT_TRUE(model().relist(key("lib")));
    EXPECT_FALSE(model().exists(key("lib/s")));
    ASSERT_TRUE(answered());
    EXPECT_TRUE(row_ids(key("lib")).empty());
}

TEST_F(ListingTest, ALateRelistingKeepsTheRowsThatStayedEvenWhenTheRowsChangedMeanwhile) {
    for (const char* d : {"lib/a", "lib/c"}) mkdir(d);
    for (const char* f : {"lib/b/e1.mkv", "lib/x.mkv", "lib/y.mkv"}) touch(f);
    make_app();
    add_root("lib");
    expand("lib");
    expand("lib/b");
    app->tree().setCurrentIndex(index(key("lib/b/e1.mkv")));
    disk::set_budget_for_testing(0ms);
    const auto kept = [&] {
        EXPECT_TRUE(expanded("lib/b"));
        EXPECT_EQ(app->tree().currentIndex(), index(key("lib/b/e1.mkv")));
        EXPECT_EQ(row_texts(key("lib/b")), std::vector<QString>{" e1.mkv"});
    };

    // Compared with the rows as they were when the read began.
    mkdir("lib/bb");
    std::filesystem::remove(path("lib/y.mkv"));
    EXPECT_TRUE(model().relist(key("lib")));
    ASSERT_TRUE(answered());
    EXPECT_EQ(row_texts(key("lib")), (std::vector<QString>{"  a", "  b", "  bb", "  c", " x.mkv"}));
    kept();

    // A row that left while the read was out comes back where it belongs.
    touch("lib/w.mkv");
    EXPECT_TRUE(model().relist(key("lib")));
    model().remove(key("lib/a"));
    ASSERT_TRUE(answered());
    EXPECT_EQ(row_texts(key("lib")), (std::vector<QString>{"  a", "  b", "  bb", "  c", " w.mkv", " x.mkv"}));
    kept();
}

TEST_F(ListingTest, RootsTestedLateShowAsLastKnownUntilTheirTestsAnswer) {
    mkdir("a");
    write_state("{\"roots\": [\"" + path("a") + "\", \"" + path("usb/TV") + "\"]}");
    disk::set_budget_for_testing(0ms);
    make_app();
    // Not known yet: shown as there.
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV"}));
    ASSERT_TRUE(answered());
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV (not connected)"}));
    EXPECT_EQ(model().node_type(key("usb/TV")), LibraryModel::Kind::missing);

    mkdir("usb/TV/Show");
    app->session().recheck_missing_roots();
    EXPECT_EQ(row_texts()[1], "  TV (not connected)");
    ASSERT_TRUE(answered());
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV"}));
    expand("usb/TV");
    ASSERT_TRUE(answered());
    EXPECT_EQ(row_texts(key("usb/TV")), std::vector<QString>{"  Show"});

    // F5 with the drive gone again: as it was until the test answers.
    std::filesystem::remove_all(path("usb"));
    app->_refresh_library();
    ASSERT_TRUE(answered());
    EXPECT_EQ(row_texts(), (std::vector<QString>{"  a", "  TV (not connected)"}));
    EXPECT_TRUE(row_ids(key("usb/TV")).empty());
}

#ifdef KINOLOOM_SLOWFS

// A share whose Show folder never answers a read until released, and a
// local library folder beside it.
class HungListingTest : public ListingTest {
protected:
    void SetUp() override {
        ListingTest::SetUp();
        touch("src/Show/S1/e1.mkv");
        touch("src/Other/e.mkv");
        touch("local/x.mkv");
        share =
            std::make_unique<testing_support::SlowMount>(KINOLOOM_SLOWFS, path("src"), path("share"), 0, 0, 1,
                                                         true, std::vector<std::string>{"--hang=Show"});
    }
    void TearDown() override {
        app.reset();
        share.reset();
        ListingTest::TearDown();
    }
    void show() {
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    std::unique_ptr<testing_support::SlowMount> share;
};

TEST_F(HungListingTest, AHungFolderSaysItIsNotRespondingWhileTheRestGoesOnAndRecovers) {
    if (!share->ok()) GTEST_SKIP() << share->why();
    disk::set_budget_for_testing(disk::BUDGET);
    make_app();
    show();
    add_root("share");
    add_root("local");
    testing_support::StallProbe probe;
    expand("share");
    ASSERT_EQ(row_texts(key("share")), (std::vector<QString>{"  Other", "  Show"}));

    expand("share/Show");
    EXPECT_EQ(index(key("share/Show") + DUMMY_SUFFIX).data().toString(), QStringLiteral("Listing\u2026"));
    EXPECT_EQ(model().text(key("share/Show")), "  Show");
    QTRY_VERIFY_WITH_TIMEOUT(model().not_responding(key("share/Show")), 7000);
    const QModelIndex show_row = index(key("share/Show"));
    EXPECT_EQ(show_row.data(Qt::DisplayRole).toString(), "  Show (not responding)");
    EXPECT_EQ(show_row.data(Qt::AccessibleTextRole).toString(), "Show (not responding)");
    EXPECT_EQ(show_row.data(Qt::ForegroundRole).value<QBrush>().color(), muted());
    EXPECT_TRUE(app->session().not_responding(path("share/Show")));
    EXPECT_TRUE(app->session().not_responding(path("share/Show/S1")));
    EXPECT_FALSE(app->session().not_responding(path("share/Other")));

    // The other rows list, the share's own included.
    expand("local");
    expand("share/Other");
    QTRY_COMPARE_WITH_TIMEOUT(row_texts(key("local")), std::vector<QString>{" x.mkv"}, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(row_texts(key("share/Other")), std::vector<QString>{" e.mkv"}, 2000);

    // F5 rebuilds around it; opening it again starts no second read.
    app->_refresh_library();
    QTRY_COMPARE_WITH_TIMEOUT(model().text(key("share/Show")), QStringLiteral("  Show (not responding)"),
                              10000);
    // What F5 started settles first; only the hung read stays.
    int busy = disk::busy();
    for (int still = 0; still < 30; QTest::qWait(10)) {
        const int now = disk::busy();
        still = now == busy ? still + 1 : 0;
        busy = now;
    }
    expand("share/Show");
    app->tree().collapse(index(key("share/Show")));
    expand("share/Show");
    QTest::qWait(100);
    EXPECT_EQ(disk::busy(), busy);
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);

    share->release();
    QTRY_COMPARE_WITH_TIMEOUT(row_texts(key("share/Show")), std::vector<QString>{"  S1"}, 5000);
    EXPECT_EQ(model().text(key("share/Show")), "  Show");
    EXPECT_FALSE(index(key("share/Show")).data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(app->session().not_responding(path("share/Show")));
    EXPECT_TRUE(expanded("share/Show"));
    EXPECT_LE(probe.longest_ms(), testing_support::STALL_LIMIT_MS);
}

TEST_F(HungListingTest, TheWindowClosesAtOnceWhileAReadHangs) {
    if (!share->ok()) GTEST_SKIP() << share->why();
    disk::set_budget_for_testing(disk::BUDGET);
    make_app();
    show();
    add_root("share");
    expand("share");
    expand("share/Show");
    ASSERT_TRUE(model().reading(key("share/Show")));
    const auto t0 = std::chrono::steady_clock::now();
    app->close();
    app.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    share->release();
}

#endif

}  // namespace
