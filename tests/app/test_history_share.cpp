// Two homes on one machine sharing their history through one folder: the
// window of one, and the session of the other computer beside it.
#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "harness.h"
#include "history_share.h"
#include "library_session.h"
#include "panel_rows.h"

namespace fs = std::filesystem;

namespace {

// How long a test waits for another computer's change: far past the 2 s it
// takes, so that a loaded machine never fails it.
constexpr int ARRIVAL_MS = 15000;

class HistoryShareTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        for (const char* f : {"Show/Season 1/E01.mkv", "Show/Season 1/E02.mkv", "Show/Season 1/E03.mkv",
                              "Show/Season 2/E01.mkv"}) {
            touch(std::string("a/TV/") + f);
            touch(std::string("b/media/TV/") + f);
        }
        touch("a/Films/Movie.mkv");
        touch("b/Films/Movie.mkv");
        share = mkdir("Sync");
        home_b = mkdir("home-b");
        make_app();
        app->session().add_root(path("a/TV"));
        app->session().add_root(path("a/Films"));
    }
    void TearDown() override {
        b.reset();
        AppTest::TearDown();
    }

    // The other computer: a session of its own in a home of its own.
    LibrarySession& start_b() {
        b.reset();
        state::set_home_for_testing(home_b);
        b = std::make_unique<LibrarySession>();
        b->load();
        b->start();
        state::set_home_for_testing(home);
        if (b->store().roots().empty()) b->add_root(path("b/media/TV"));
        return *b;
    }
    std::string a_(const std::string& rel) const { return path("a/TV/" + rel); }
    std::string b_(const std::string& rel) const { return path("b/media/TV/" + rel); }
    std::vector<std::string> files_in(const std::string& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::uint64_t inode(const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::vector<QString> episodes_tab() const {
        std::vector<QString> out;
        for (QWidget* row : panel_rows(app->recent_panel().ep_inner()))
            if (QLabel* l = row_label(row)) out.push_back(l->text());
        return out;
    }
    template <typename F>
    static bool soon(F f) {
        return QTest::qWaitFor(f, ARRIVAL_MS);
    }

    std::string share, home_b;
    std::unique_ptr<LibrarySession> b;
};

}  // namespace

TEST_F(HistoryShareTest, MarksPlaysAndClearsMeetAcrossDifferentRootPaths) {
    LibrarySession& a = app->session();
    // What each knew before: it is merged, not lost.
    a.set_watched(a_("Show/Season 1/E01.mkv"), true);
    LibrarySession& other = start_b();
    other.set_watched(b_("Show/Season 2/E01.mkv"), true);
    const std::vector<std::string> library_before = files_in(path("a")),
                                   b_library_before = files_in(path("b"));

    ASSERT_FALSE(a.history().share(share));
    ASSERT_FALSE(other.history().share(share));
    EXPECT_TRUE(other.store().is_watched(b_("Show/Season 1/E01.mkv")));
    ASSERT_TRUE(soon([&] { return a.store().is_watched(a_("Show/Season 2/E01.mkv")); }));

    // A play there: watched, first in Recently Watched, its season watching; the window shows it.
    app->tree()._populate(key("a/TV"));
    app->tree()._populate(key("a/TV/Show"));
    app->tree()._populate(key("a/TV/Show/Season 1"));
    other.record_play(b_("Show/Season 1/E03.mkv"));
    ASSERT_TRUE(
        soon([&] { return icon_of(key("a/TV/Show/Season 1/E03.mkv")) == LibraryModel::Icon::watched; }));
    EXPECT_EQ(a.store().recent(), std::vector<std::string>{a_("Show/Season 1/E03.mkv")});
    EXPECT_EQ(a.store().watching().items(), std::vector<std::string>{a_("Show/Season 1")});
    ASSERT_FALSE(episodes_tab().empty());
    EXPECT_TRUE(episodes_tab().front().contains(QStringLiteral("E03")));
    EXPECT_NE(state_json().find(a_("Show/Season 1/E03.mkv")), std::string::npos);

    // Clear here empties the tab there; a whole season cleared there shows here.
    ASSERT_TRUE(a.clear_recent());
    ASSERT_TRUE(soon([&] { return other.store().recent().empty(); }));
    other.mark_folder(b_("Show/Season 1"),
                      {b_("Show/Season 1/E01.mkv"), b_("Show/Season 1/E02.mkv"), b_("Show/Season 1/E03.mkv")},
                      false);
    ASSERT_TRUE(
        soon([&] { return icon_of(key("a/TV/Show/Season 1/E03.mkv")) == LibraryModel::Icon::unwatched; }));
    EXPECT_FALSE(a.store().is_watched(a_("Show/Season 1/E01.mkv")));
    other.set_watching(b_("Show/Season 1"), false);
    ASSERT_TRUE(soon([&] { return a.store().watching().items().empty(); }));

    // A change that alters nothing here is taken without a save.
    a.wait_for_saves();
    const std::uint64_t file_before = inode(home + "/.bramblestow/state.json");
    other.set_watched(b_("Show/Season 2/E01.mkv"), true);
    const history::Stamp sent =
        other.history().replica()->merged().flags().at("TV/Show/Season 2/E01.mkv").stamp;
    ASSERT_TRUE(soon([&] {
        const history::Stamp got =
            a.history().replica()->merged().flags().at("TV/Show/Season 2/E01.mkv").stamp;
        return got.wall == sent.wall && got.counter == sent.counter;
    }));
    a.wait_for_saves();
    EXPECT_EQ(inode(home + "/.bramblestow/state.json"), file_before);

    // Nothing was written in either library, nor in the shared folder but the two journals.
    EXPECT_EQ(files_in(path("a")), library_before);
    EXPECT_EQ(files_in(path("b")), b_library_before);
    const std::vector<std::string> shared = files_in(share);
    ASSERT_EQ(shared.size(), 2U);
    for (const std::string& f : shared)
        EXPECT_TRUE(fs::path(f).filename().string().starts_with("kinoloom-history-"));
}

TEST_F(HistoryShareTest, OfflineChangesMeetOnRejoinAndRootsAddedLater) {
    LibrarySession& a = app->session();
    ASSERT_FALSE(a.history().share(share));
    start_b();
    ASSERT_FALSE(b->history().share(share));

    // The other computer is off: changes here wait in the journal for it.
    b.reset();
    a.set_watched(a_("Show/Season 1/E02.mkv"), true);
    a.record_play(a_("Show/Season 1/E01.mkv"));
    a.set_watched(path("a/Films/Movie.mkv"), true);  // a root the other lacks
    a.history().wait_for_writes();
    LibrarySession& other = start_b();
    EXPECT_TRUE(other.store().is_watched(b_("Show/Season 1/E02.mkv")));
    EXPECT_EQ(other.store().recent(), std::vector<std::string>{b_("Show/Season 1/E01.mkv")});
    EXPECT_FALSE(other.store().is_watched(path("b/Films/Movie.mkv")));
    // ... kept, and applied when such a root is added.
    other.add_root(path("b/Films"));
    EXPECT_TRUE(other.store().is_watched(path("b/Films/Movie.mkv")));

    // The shared folder away (a share offline): the change waits, and is written once it is back.
    fs::rename(share, share + ".away");
    other.set_watched(b_("Show/Season 1/E03.mkv"), true);
    other.history().wait_for_writes();
    fs::rename(share + ".away", share);
    other.history().scan();
    ASSERT_TRUE(soon([&] { return a.store().is_watched(a_("Show/Season 1/E03.mkv")); }));
}

TEST_F(HistoryShareTest, ChangesMadeWhileNotSharingKeepTheirClocksWhenSharingAgain) {
    LibrarySession& a = app->session();
    const std::string e1 = "Show/Season 1/E01.mkv", e2 = "Show/Season 1/E02.mkv",
                      s2 = "Show/Season 2/E01.mkv";
    a.set_watched(a_(e1), true);
    a.set_watched(a_(s2), true);
    ASSERT_FALSE(a.history().share(share));
    LibrarySession* other = &start_b();
    ASSERT_FALSE(other->history().share(share));
    a.set_watched(a_(e2), true);
    a.set_watched(a_(e2), false);
    ASSERT_TRUE(
        soon([&] { return other->store().is_watched(b_(e1)) && !other->store().is_watched(b_(e2)); }));

    // The other computer stops sharing, changes its mind on all three, and
    // is started again before it shares again; this one changes one of them after it.
    other->history().stop();
    // A millisecond later than this one's clear, as two people's changes are.
    QTest::qWait(10);
    other->set_watched(b_(e2), true);
    other->set_watched(b_(e1), false);
    other->set_watched(b_(s2), false);
    other->wait_for_saves();
    other->history().wait_for_writes();
    other = &start_b();
    a.set_watched(a_(s2), false);
    a.set_watched(a_(s2), true);
    ASSERT_FALSE(other->history().share(share));
    const auto agree = [&](const std::string& e, bool on) {
        return other->store().is_watched(b_(e)) == on && a.store().is_watched(a_(e)) == on;
    };
    EXPECT_TRUE(soon([&] { return agree(e2, true) && agree(e1, false) && agree(s2, true); }))
        << a.store().is_watched(a_(e2)) << a.store().is_watched(a_(e1)) << a.store().is_watched(a_(s2));

    // A computer that never kept a journal joins with what it knew before
    // stamped before any clock: the shared history's later clear wins.
    a.set_watched(a_(e1), true);
    a.set_watched(a_(e1), false);
    other->history().stop();
    b.reset();
    fs::remove_all(home_b);
    other = &start_b();
    other->set_watched(b_(e1), true);
    other->wait_for_saves();
    other->history().wait_for_writes();
    b.reset();
    fs::remove(home_b + "/.bramblestow/" + HistoryShare::LOCAL_JOURNAL);
    other = &start_b();
    ASSERT_TRUE(other->store().is_watched(b_(e1)));
    ASSERT_FALSE(other->history().share(share));
    EXPECT_FALSE(other->store().is_watched(b_(e1)));
}

TEST_F(HistoryShareTest, AJournalThatCannotBeWrittenIsSaidOnceAndItsLinesOutliveARestart) {
    LibrarySession& a = app->session();
    ASSERT_FALSE(a.history().share(share));
    LibrarySession* other = &start_b();
    ASSERT_FALSE(other->history().share(share));
    QSignalSpy failed(&a, &LibrarySession::history_write_failed);
    QSignalSpy works(&a, &LibrarySession::history_writing_works);

    fs::rename(share, share + ".away");
    a.set_watched(a_("Show/Season 1/E02.mkv"), true);
    ASSERT_TRUE(soon([&] { return failed.size() == 1; }));
    EXPECT_TRUE(status().trimmed().startsWith(QStringLiteral("Could not write the shared history: ")))
        << status().toStdString();
    a.set_watched(a_("Show/Season 1/E03.mkv"), true);
    a.history().scan();
    a.history().wait_for_writes();
    QTest::qWait(50);
    EXPECT_EQ(failed.size(), 1);
    EXPECT_EQ(works.size(), 0);
    // The other computer's line fails too, and it is ended before the folder is back.
    other->set_watched(b_("Show/Season 2/E01.mkv"), true);
    other->history().wait_for_writes();
    b.reset();

    // It starts again while the folder is still away, and catches up once it is back.
    other = &start_b();
    fs::rename(share + ".away", share);
    a.history().scan();
    ASSERT_TRUE(soon([&] { return works.size() == 1; }));
    EXPECT_EQ(failed.size(), 1);
    other->history().scan();
    EXPECT_TRUE(soon([&] { return other->store().is_watched(b_("Show/Season 1/E03.mkv")); }));
    ASSERT_TRUE(soon([&] { return a.store().is_watched(a_("Show/Season 2/E01.mkv")); }));
    // Caught up once, not again at every scan.
    other->history().scan();
    other->history().wait_for_writes();
    std::string journal;
    ASSERT_TRUE(history::files::read_small(other->history().journal_path(), journal, 1 << 20));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 1) << journal;
}

TEST_F(HistoryShareTest, ASharedFolderInsideARootAddedLaterIsNoLongerWrittenTo) {
    LibrarySession& a = app->session();
    touch("NAS/Show/E01.mkv");
    const std::string folder = mkdir("NAS/Sync");
    ASSERT_FALSE(a.history().share(folder));
    LibrarySession& other = start_b();
    ASSERT_FALSE(other.history().share(folder));
    QSignalSpy held(&a, &LibrarySession::history_held_back);

    a.add_root(path("NAS"));
    EXPECT_TRUE(a.history().held_back());
    ASSERT_EQ(held.size(), 1);
    EXPECT_EQ(status().trimmed(),
              QStringLiteral("The history is no longer written to %1: it lies inside the library")
                  .arg(QString::fromStdString(folder)));
    a.history().wait_for_writes();
    const std::vector<std::string> before = files_in(path("NAS"));
    std::string journal;  // none yet, or what it held
    history::files::read_small(a.history().journal_path(), journal, 1 << 20);
    a.set_watched(a_("Show/Season 1/E01.mkv"), true);
    a.set_watched(path("NAS/Show/E01.mkv"), true);
    a.history().scan();
    a.history().wait_for_writes();
    std::string after;
    history::files::read_small(a.history().journal_path(), after, 1 << 20);
    EXPECT_EQ(after, journal);
    EXPECT_EQ(files_in(path("NAS")), before);
    // Read still; said once.
    other.set_watched(b_("Show/Season 1/E02.mkv"), true);
    ASSERT_TRUE(soon([&] { return a.store().is_watched(a_("Show/Season 1/E02.mkv")); }));
    EXPECT_EQ(held.size(), 1);

    // Out of the library again: what was held back goes there.
    a.remove_root(path("NAS"));
    EXPECT_FALSE(a.history().held_back());
    ASSERT_TRUE(soon([&] { return other.store().is_watched(b_("Show/Season 1/E01.mkv")); }));
}

TEST_F(HistoryShareTest, PartialAndHostileJournalsChangeNothingElse) {
    LibrarySession& a = app->session();
    ASSERT_FALSE(a.history().share(share));
    a.set_watched(a_("Show/Season 2/E01.mkv"), true);
    const std::string before = state_json();
    a.wait_for_saves();
    const std::uint64_t file_before = inode(home + "/.bramblestow/state.json");
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    const auto line = [&](std::uint64_t wall, history::Op op, const std::string& p) {
        return history::format_line({{wall, 0, "evil"}, op, p});
    };
    const std::string year_ahead =
        line(now + 366ULL * 24 * 3600 * 1000, history::Op::unwatched, "TV/Show/Season 2/E01.mkv");
    std::string evil = "hello\n" + std::string(200000, 'x') + "\n" + year_ahead;
    std::string forged = line(now, history::Op::watched, "TV/x");
    forged.replace(forged.find("TV/x"), 4,
                   "TV/../../../etc/passwd");  // its check no longer fits, nor its path
    evil += forged + line(now, history::Op::clear_recent, {}).substr(0, 10) + "\n";
    const std::string partial = line(now, history::Op::watched, "TV/Show/Season 1/E02.mkv");
    evil += partial.substr(0, partial.size() / 2);
    std::ofstream(share + "/kinoloom-history-evil.log", std::ios::binary) << evil;
    a.history().scan();
    EXPECT_FALSE(a.store().is_watched(a_("Show/Season 1/E02.mkv")));
    EXPECT_TRUE(a.store().is_watched(a_("Show/Season 2/E01.mkv")));
    EXPECT_EQ(state_json(), before);
    a.wait_for_saves();
    EXPECT_EQ(inode(home + "/.bramblestow/state.json"), file_before);
    EXPECT_EQ(a.history().replica()->waiting(), 1U);  // the year-ahead line waits for its time

    // The rest of the line arrives: taken.
    std::ofstream(share + "/kinoloom-history-evil.log", std::ios::binary | std::ios::app)
        << partial.substr(partial.size() / 2);
    ASSERT_TRUE(soon([&] { return a.store().is_watched(a_("Show/Season 1/E02.mkv")); }));
    // A conflict copy a sync engine left is read as a journal too.
    std::ofstream(share + "/kinoloom-history-0123456789abcdef-desk.sync-conflict-20240101-120000-ABCDEFG.log",
                  std::ios::binary)
        << history::format_line(
               {{now, 1, "0123456789abcdef"}, history::Op::watched, "TV/Show/Season 1/E03.mkv"});
    ASSERT_TRUE(soon([&] { return a.store().is_watched(a_("Show/Season 1/E03.mkv")); }));
    EXPECT_EQ(files_in(share).size(), 3U);
}

TEST_F(HistoryShareTest, AFolderNoWatchCoversIsCheckedByItsStamps) {
    ASSERT_FALSE(app->session().history().share(share));
    EXPECT_FALSE(app->session().history().polling());
    app->session().set_watched(a_("Show/Season 1/E02.mkv"), true);
    ::setenv("KINOLOOM_NO_INOTIFY", "1", 1);
    start_b();
    ASSERT_FALSE(b->history().share(share));
    ::unsetenv("KINOLOOM_NO_INOTIFY");
    EXPECT_TRUE(b->history().polling());
    EXPECT_TRUE(b->store().is_watched(b_("Show/Season 1/E02.mkv")));
    // Only the journal's content changes now, seen by its stamp.
    app->session().set_watched(a_("Show/Season 1/E01.mkv"), true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return b->store().is_watched(b_("Show/Season 1/E01.mkv")); },
                                HistoryShare::POLL_MS + ARRIVAL_MS));
}

TEST_F(HistoryShareTest, AJournalPastItsLimitBecomesASnapshotThatMergesTheSame) {
    LibrarySession& a = app->session();
    ASSERT_FALSE(a.history().share(share));
    LibrarySession& other = start_b();
    ASSERT_FALSE(other.history().share(share));
    a.history().set_compact_limit(40);
    const std::vector<std::string> eps = {"Show/Season 1/E01.mkv", "Show/Season 1/E02.mkv",
                                          "Show/Season 1/E03.mkv"};
    for (int i = 0; i < 100; ++i) {
        a.set_watched(a_(eps[i % 3]), i % 2 == 0);
        if (i % 7 == 0) a.record_play(a_(eps[i % 3]));
    }
    a.history().wait_for_writes();
    std::string journal;
    ASSERT_TRUE(history::files::read_small(a.history().journal_path(), journal, 1 << 20));
    EXPECT_LT(std::count(journal.begin(), journal.end(), '\n'), 100);
    for (const std::string& e : eps)
        ASSERT_TRUE(soon([&] { return other.store().is_watched(b_(e)) == a.store().is_watched(a_(e)); }))
            << e;
    ASSERT_TRUE(soon([&] { return other.store().recent().size() == a.store().recent().size(); }));
    // A computer that joins now reads the snapshot to the same history.
    b.reset();
    fs::remove_all(home_b);
    LibrarySession& fresh = start_b();
    ASSERT_FALSE(fresh.history().share(share));
    for (const std::string& e : eps)
        EXPECT_EQ(fresh.store().is_watched(b_(e)), a.store().is_watched(a_(e))) << e;
    std::vector<std::string> want;
    for (const std::string& p : a.store().recent())
        want.push_back(path("b/media/TV") + p.substr(path("a/TV").size()));
    EXPECT_EQ(fresh.store().recent(), want);
}
