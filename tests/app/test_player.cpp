// The player followed over MPRIS: stand-in players (tests/helpers/
// mpris_standin.cpp) on a session bus of the test's own, driven step by
// step, and what the window stores, records and shows.
#include <signal.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <functional>
#include <optional>

#include "episode_position.h"
#include "harness.h"
#include "mpris_tracker.h"
#include "panel_rows.h"
#include "player_follower.h"
#include "positions.h"
#include "status_bar.h"

namespace {

using positions::Position;

constexpr qint64 MIN = 60'000'000;  // µs

// Polls every 10 ms through qWait, so the window's events are handled while the test waits. The
// condition is tried before the clock is looked at, so one that already holds returns true at
// once.
bool wait_until(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(10);
    }
    return true;
}

// Every byte but the unreserved ones and '/' escaped, as VLC writes its URLs.
QString file_url(const std::string& path) {
    QString url = QStringLiteral("file://");
    // Goes byte by byte, not by character, so a name that isn't valid UTF-8 still gets a URL. The
    // unsigned type keeps bytes above 0x7F from turning negative before they are written in hex: a
    // space gives %20, 0xFF gives %FF.
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
            c == '-' || c == '.' || c == '_' || c == '~')
            url += QLatin1Char(static_cast<char>(c));
        else
            url += QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0')).toUpper();
    }
    return url;
}

// One stand-in player: a process on the test's bus, one command at a time.
class Standin {
public:
    // sync: waits until the window has taken in what the player has said so far.
    Standin(const QString& bus, const QString& name, std::function<void(const QString&)> sync)
        : name_(name), sync_(std::move(sync)) {
        // The bus address has to be in the child's environment before it starts, so that it joins
        // the test's bus and not the desktop's.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
        proc_.setProcessEnvironment(env);
        // Errors go straight to the test's own output, which leaves stdout to the protocol lines
        // that next_line() reads.
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.start(QStringLiteral(KINOLOOM_MPRIS_STANDIN), {});
        // Each step needs the one before it: the process runs, says it is ready, then takes its
        // bus name. The own command goes through send(), so sync_ already runs inside this
        // constructor.
        ok_ = proc_.waitForStarted(5000) && next_line() == QLatin1String("ready") && send("own " + name);
    }
    // Ends the process the hard way, so players.clear() looks like a crash on the bus unless
    // quit() came first.
    ~Standin() { kill(); }
    bool ok() const { return ok_; }

    // Sends one command and waits for its answer, the window's events going on meanwhile.
    bool send(const QString& command) {
        proc_.write((command + QLatin1Char('\n')).toUtf8());
        for (;;) {
            const QString line = next_line();
            if (line.startsWith(QLatin1String("event "))) {
                // Events may arrive ahead of the answer and are kept for events(). The prefix has
                // six characters, so "event setposition /t/7 100000000" is stored as "setposition
                // /t/7 100000000".
                events_.push_back(line.mid(6));
                continue;
            }
            // Anything but "ok" is a failure, including the empty line next_line() gives on a
            // timeout or a dead process.
            if (line != QLatin1String("ok")) return false;
            // After quit there is no player left to put the question to.
            if (sync_ && command != QLatin1String("quit")) sync_(name_);
            return true;
        }
    }
    // What clients asked of it, e.g. "setposition /t/1 100000000".
    const std::vector<QString>& events() {
        // Takes what has already been read from the pipe and doesn't wait for more; poll() runs
        // the event loop first to let new lines in. The list is never emptied, so a test compares
        // everything asked since the player started.
        while (proc_.canReadLine()) {
            const QString line = QString::fromUtf8(proc_.readLine()).trimmed();
            if (line.startsWith(QLatin1String("event "))) events_.push_back(line.mid(6));
        }
        return events_;
    }
    void poll() {
        QTest::qWait(5);
        events();
    }
    void quit() {
        send(QStringLiteral("quit"));
        proc_.waitForFinished(5000);
    }
    void kill() {
        // Makes a second call harmless, as when the destructor runs after quit() or an explicit
        // kill().
        if (proc_.state() == QProcess::NotRunning) return;
        proc_.kill();  // SIGKILL: a crash, as the bus sees it
        proc_.waitForFinished(5000);
    }

private:
    // Returns an empty string after 10 s or once the process has ended, though lines already
    // buffered are handed out first. The window lives in this same thread, so its events are
    // processed between short waits on the pipe; otherwise it could not react while a command is
    // pending.
    QString next_line() {
        QElapsedTimer t;
        t.start();
        while (!proc_.canReadLine()) {
            if (t.elapsed() > 10000 || proc_.state() == QProcess::NotRunning) return {};
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            proc_.waitForReadyRead(5);
        }
        return QString::fromUtf8(proc_.readLine()).trimmed();
    }

    // Declared before proc_, as sync_ is, so both are set by the time the constructor body sends
    // its first command.
    QString name_;
    std::function<void(const QString&)> sync_;
    QProcess proc_;
    std::vector<QString> events_;
    bool ok_ = false;
};

class PlayerTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        const std::string socket = root + "/bus";
        bus_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        bus_.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                    QString::fromStdString("--address=unix:path=" + socket)});
        // A started process isn't yet a listening one; the socket file appearing is the sign that
        // clients can connect. Without a daemon the tests are skipped, not failed.
        if (!bus_.waitForStarted(5000) || !wait_until([&] { return std::filesystem::exists(socket); }))
            GTEST_SKIP() << "dbus-daemon could not be started: no bus for the stand-in players";
        address = QString::fromStdString("unix:path=" + socket);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        for (const char* rel : {e1.c_str(), e2.c_str(), "outside/Other.mkv"}) touch(rel);
        // Comes last because the window needs the bus address in the environment and the video
        // files on disk.
        start_window();
    }
    void TearDown() override {
        // Players go first, then the window, then the bus, so neither end is still connected when
        // the daemon is killed. This also runs after a skipped SetUp, where the list and the
        // window are still empty.
        players.clear();
        app.reset();
        bus_.kill();
        bus_.waitForFinished(5000);
        AppTest::TearDown();
    }

    void start_window() {
        make_app();
        // A restart within a test finds the root in the saved state, so it is added only when
        // there is none.
        if (app->session().store().roots().empty()) app->session().add_root(path("lib"));
        app->player_follower().set_resume_wait_for_testing(resume_wait_ms);
        app->show();
    }

    Standin& player(const QString& name = QStringLiteral("org.mpris.MediaPlayer2.vlc")) {
        // Held by pointer, so the reference returned here stays good when a later player makes the
        // vector grow.
        players.push_back(std::make_unique<Standin>(address, name, [this](const QString& n) { sync(n); }));
        EXPECT_TRUE(players.back()->ok()) << name.toStdString();
        return *players.back();
    }
    // A file shown by a player: its track and its status.
    static void show(Standin& p, const std::string& file, const QString& id, qint64 length = 10 * MIN) {
        // To arg() the URL's escapes look like place markers, %20 being marker 20. The length
        // still lands correctly, because arg() fills the lowest marker left and %3 is below the
        // %20, %23 and %25 of the names used here. The default length of 600,000,000 µs is stored
        // as 600,000 ms.
        EXPECT_TRUE(p.send(QStringLiteral("track %1 %2 %3").arg(id, file_url(file)).arg(length)));
    }

    std::optional<Position> stored(const std::string& rel) const {
        return app->session().position(path(rel));
    }
    // Allows a second either way, since a playing position moves on while commands are exchanged:
    // 100,300 accepts 99,300 to 101,300.
    bool stored_near(const std::string& rel, qint64 ms) const {
        const std::optional<Position> p = stored(rel);
        return p && p->at_ms >= ms - 1000 && p->at_ms <= ms + 1000;
    }
    std::string positions_json() const {
        QFile f(QString::fromStdString(home + "/.bramblestow/positions.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
    }
    QString tooltip(const std::string& rel) const {
        return model().data(model().index_of(key(rel)), Qt::ToolTipRole).toString();
    }
    QString description(const std::string& rel) const {
        return model().data(model().index_of(key(rel)), Qt::AccessibleDescriptionRole).toString();
    }
    // A question to the player through the window's own connection: its
    // answer comes after everything the player sent before it.
    void sync(const QString& name) {
        // D-Bus keeps the order of messages between two connections, which is why the question
        // must go out on the tracker's own connection; one asked on another could be answered
        // before the signals had reached the window.
        MprisTracker& t = tracker();
        bool answered = false;
        auto* w = new QDBusPendingCallWatcher(t.bus().asyncCall(
            QDBusMessage::createMethodCall(name, QStringLiteral("/org/mpris/MediaPlayer2"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"),
                                           QStringLiteral("Get"))
            << QStringLiteral("org.mpris.MediaPlayer2.Player") << QStringLiteral("Position")));
        // An error reply finishes the call too, so what matters here is that something came back,
        // not the value of Position.
        QObject::connect(w, &QDBusPendingCallWatcher::finished, [&answered](QDBusPendingCallWatcher* d) {
            answered = true;
            d->deleteLater();
        });
        EXPECT_TRUE(wait_until([&] { return answered; }));
        // The reply shows that the signals have arrived; the tracker may still have work of its
        // own under way, so that is waited for as well.
        EXPECT_TRUE(wait_until([&] { return t.settled(); }));
    }
    // The cast is unchecked: it holds as long as the follower's tracker is an MprisTracker.
    MprisTracker& tracker() const { return *static_cast<MprisTracker*>(app->player_follower().tracker()); }
    void open_season() {
        // Parents come before children, so each folder is listed before the one inside it.
        for (const char* rel : {"lib", "lib/Show", "lib/Show/S1"}) app->tree()._populate(key(rel));
    }

    QString address;
    // Read by start_window(), so a test that changes it must start the window again for it to
    // count.
    int resume_wait_ms = PlayerFollower::RESUME_WAIT_MS;
    std::vector<std::unique_ptr<Standin>> players;
    const std::string e1 = "lib/Show/S1/E 01.mkv";
    const std::string e2 = "lib/Show/S1/E 02.mkv";

private:
    QProcess bus_;
};

// Each case drives one or more players step by step and says what is kept
// where the viewer stopped: (file, about where, in ms) or nothing.
TEST_F(PlayerTest, WhereTheViewerStoppedIsKept) {
    struct Case {
        const char* name;
        std::function<void()> steps;
        std::vector<std::pair<std::string, qint64>> kept;
        std::vector<std::string> none;  // files that must keep no position
        bool recorded = false;          // a play to the end without us: recorded as a play
    };
    // A bare # would start a URL fragment and a bare % an escape, and the bytes FF and FE occur
    // nowhere in valid UTF-8.
    const std::string odd = "lib/Show/S1/E 03 #1 100% \xFF\xFE.mkv";
    const std::vector<Case> cases = {
        {"pause",
         [&] {
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("at 65000000");
             p.send("status Playing");
             p.send("status Paused");
         },
         {{e1, 65'000}},
         {}},
        {"seek while playing",
         [&] {
             // No pause follows: the seek alone must be enough to store 200 s.
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("status Playing");
             p.send("seek 200000000");
         },
         {{e1, 200'000}},
         {}},
        {"quit while playing: where it had got to",
         [&] {
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("at 100000000");
             p.send("status Playing");
             // Nothing reports the position during this wait, so the expected 100,300 ms is the
             // 100 s set before plus the 300 ms played.
             QTest::qWait(300);
             p.quit();
         },
         {{e1, 100'300}},
         {}},
        {"crash while playing",
         [&] {
             // The killed player sends no last word, so the 42 s must come from what the window
             // already knew.
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("at 42000000");
             p.send("status Playing");
             p.kill();
         },
         {{e1, 42'000}},
         {}},
        {"stop, then a move to another file",
         [&] {
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("at 90000000");
             p.send("status Playing");
             // The player moves on while e1 is still playing, so e1's 90 s has to be stored from
             // the change of track alone.
             show(p, path(e2), "/t/2");
             p.send("at 30000000");
             p.send("status Paused");
             p.send("status Stopped");
         },
         {{e1, 90'000}, {e2, 30'000}},
         {}},
        {"VLC's seek to 0.4 s as a file starts leaves the kept point",
         [&] {
             // The kept point is 300,000 ms. The seek to 400,000 µs and the pause right after it
             // would replace it with 0.4 s if they were taken as the viewer's own.
             app->session().set_position(path(e1), {300'000, 600'000});
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("status Playing");
             p.send("seek 400000");
             p.send("status Paused");
         },
         {{e1, 300'000}},
         {}},
        {"two players at once",
         [&] {
             Standin& a = player();
             Standin& b = player("org.mpris.MediaPlayer2.vlc.instance4242");
             // Both players use the same track id, so the two files stay apart only if state is
             // kept per player.
             show(a, path(e1), "/t/1");
             show(b, path(e2), "/t/1");
             a.send("at 11000000");
             b.send("at 22000000");
             a.send("status Playing");
             b.send("status Playing");
             b.send("status Paused");
             a.kill();
         },
         {{e1, 11'000}, {e2, 22'000}},
         {}},
        {"a file outside the library",
         [&] {
             Standin& p = player();
             show(p, path("outside/Other.mkv"), "/t/1");
             p.send("at 50000000");
             p.send("status Playing");
             p.send("status Paused");
             show(p, path(e2), "/t/2");  // the sentinel: once it is kept, the rest was seen
             p.send("at 5000000");
             p.send("status Playing");
             p.send("status Paused");
         },
         {{e2, 5'000}},
         {"outside/Other.mkv"}},
        {"spaces, #, % and bytes that are not UTF-8 in the URL",
         [&] {
             touch(odd);
             Standin& p = player();
             show(p, path(odd), "/t/1");
             p.send("at 61000000");
             p.send("status Playing");
             p.send("status Paused");
         },
         {{odd, 61'000}},
         {}},
        {"played to the end: nothing kept",
         [&] {
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("at 100000000");
             // Pausing at 100 s gives e1 a position first, so the seek to 590 s of 600 has
             // something to remove.
             p.send("status Playing");
             p.send("status Paused");
             p.send("seek 590000000");
             show(p, path(e2), "/t/2");  // the sentinel
             p.send("at 5000000");
             p.send("status Playing");
             p.send("status Paused");
         },
         {{e2, 5'000}},
         {e1},
         true},
        {"bad input changes nothing",
         [&] {
             Standin& p = player();
             show(p, path(e1), "/t/1");
             p.send("at 30000000");
             p.send("status Playing");
             // Each kind must still be answered with ok, and e1, playing from 30 s meanwhile, has
             // to stay within the one-second margin.
             for (const char* kind : {"types", "metadata", "lengths", "seeks", "shapes"})
                 EXPECT_TRUE(p.send(QStringLiteral("bad ") + QLatin1String(kind))) << kind;
             // Still on e1 as it was: a move to URLs that are no file of ours keeps it.
             EXPECT_TRUE(p.send(QStringLiteral("bad urls")));
             show(p, path(e2), "/t/2");  // the sentinel
             p.send("at 5000000");
             p.send("status Playing");
             p.send("status Paused");
         },
         {{e1, 30'000}, {e2, 5'000}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.steps();
        for (const auto& [file, ms] : c.kept)
            EXPECT_TRUE(wait_until([&] { return stored_near(file, ms); }))
                << file << ": " << (stored(file) ? stored(file)->at_ms : -1) << " ms, not about " << ms;
        // Checked after the kept files: the sentinel's position has arrived by then, so an absence
        // here isn't just a matter of being early.
        for (const std::string& file : c.none) EXPECT_FALSE(stored(file)) << file;
        EXPECT_EQ(app->session().store().recent().size(), c.recorded ? 1u : 0u);
        // Every player gone and told, the next case starts afresh.
        players.clear();
        // Waiting for the tracker to drop every player before the stores are reset keeps a late
        // write out of the next case.
        EXPECT_TRUE(wait_until([&] { return tracker().players() == 0; }));
        app->session().positions_for_testing() = positions::Store(home + "/.bramblestow");
        app->session().store_for_testing().clear_recent();
    }
}

TEST_F(PlayerTest, RowsShowWhereTheViewerStoppedAndARestartKeepsIt) {
    open_season();
    app->session().record_play(path(e1));  // an Episodes row for it
    EXPECT_EQ(tooltip(e1), "");
    Standin& p = player();
    show(p, path(e1), "/t/1");
    p.send("at 42000000");
    p.send("status Playing");
    p.send("status Paused");
    ASSERT_TRUE(wait_until([&] { return stored(e1).has_value(); }));
    EXPECT_EQ(stored(e1)->length_ms, 600'000);
    // Tighter than stored_near(), because the texts below spell out 0:42 and would differ from
    // 43,000 ms on.
    EXPECT_GE(stored(e1)->at_ms, 42'000);
    EXPECT_LT(stored(e1)->at_ms, 43'000);

    // The same checks run twice, the second time on a restarted window that has no player to learn
    // from.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "as it happened" : "after a restart");
        EXPECT_EQ(tooltip(e1), "Stopped at 0:42 of 10:00");
        EXPECT_EQ(description(e1), "watched, stopped at 0:42 of 10:00");
        EXPECT_EQ(description(e2), "not watched");
        const std::vector<QWidget*> rows = panel_rows(app->recent_panel().ep_inner());
        ASSERT_EQ(rows.size(), 1u);
        QLabel* title = row_label(rows[0]);
        EXPECT_EQ(title->toolTip(), QString::fromStdString(path(e1)) + "\nStopped at 0:42 of 10:00");
        EXPECT_EQ(title->accessibleDescription(), "stopped at 0:42 of 10:00");
        auto* line = title->findChild<PositionLine*>();
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->isVisibleTo(title));
        // 42 s of 600 s is 0.07.
        EXPECT_NEAR(line->fraction(), 0.07, 0.002);

        // Resume sits right after Play in VLC.
        app->tree().setCurrentIndex(model().index_of(key(e1)));
        app->tree()._on_tree_right_click(app->tree().visualRect(model().index_of(key(e1))).center().y(), {});
        auto* menu = app->tree().findChild<QMenu*>(QStringLiteral("tree_menu"));
        ASSERT_TRUE(menu);
        std::vector<QString> entries;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) entries.push_back(a->text());
        menu->hide();
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0], "Play in VLC");
        EXPECT_EQ(entries[1], "Resume from 0:42");

        if (run == 0) {
            // Saves must be finished before the two files are read, or the comparison after the
            // restart would start from old contents.
            app->session().wait_for_saves();
            const std::string before = positions_json();
            const std::string state_before = state_json();
            players.clear();
            start_window();
            open_season();
            // The positions are read beside the starting window; the row shows them once in.
            EXPECT_TRUE(wait_until([&] {
                const std::vector<QWidget*> r = panel_rows(app->recent_panel().ep_inner());
                return r.size() == 1 && row_label(r[0])->findChild<PositionLine*>();
            }));
            // Starting up and showing the position must leave both files exactly as they were.
            EXPECT_EQ(positions_json(), before);
            EXPECT_EQ(state_json(), state_before);
        }
    }
    // Played on to its end: the position goes, from the rows too.
    Standin& q = player();
    show(q, path(e1), "/t/1");
    q.send("at 590000000");
    q.send("status Playing");
    q.send("status Stopped");
    ASSERT_TRUE(wait_until([&] { return !stored(e1); }));
    EXPECT_EQ(tooltip(e1), "");
    EXPECT_EQ(description(e1), "watched");
    QLabel* title = row_label(panel_rows(app->recent_panel().ep_inner())[0]);
    EXPECT_EQ(title->toolTip(), QString::fromStdString(path(e1)));
    // The line is still there as a child of the title, only hidden, so isVisibleTo() is what
    // tells.
    EXPECT_FALSE(title->findChild<PositionLine*>()->isVisibleTo(title));
}

TEST_F(PlayerTest, APlayToTheEndWithoutUsIsRecordedAsAPlay) {
    // e2 plays through without us; the file outside the library never counts.
    Standin& p = player();
    // Played before e2, so once e2 shows as watched this file has had its chance to be recorded
    // wrongly.
    show(p, path("outside/Other.mkv"), "/t/1");
    p.send("at 590000000");
    p.send("status Playing");
    p.send("status Stopped");
    show(p, path(e2), "/t/2");
    p.send("at 595000000");
    p.send("status Playing");
    p.send("status Stopped");
    ASSERT_TRUE(wait_until([&] { return app->session().store().is_watched(path(e2)); }));
    EXPECT_EQ(app->session().store().recent(), std::vector<std::string>{path(e2)});
    EXPECT_EQ(app->session().store().watching(), std::vector<std::string>{path("lib/Show/S1")});
    const std::string json = state_json();
    EXPECT_NE(json.find("\"" + key(e2) + "\": true"), std::string::npos) << json;
    EXPECT_EQ(json.find("Other.mkv"), std::string::npos) << json;
    EXPECT_FALSE(stored(e2));
    EXPECT_FALSE(stored("outside/Other.mkv"));
}

TEST_F(PlayerTest, ResumeSeeksOnceThePlayerShowsTheFileAndTheStatusFollowsThePlayer) {
    // 100,000 ms is the 1:40 of the status texts and the 100,000,000 µs of the seek expected
    // below.
    app->session().set_position(path(e1), {100'000, 600'000});
    EXPECT_TRUE(app->_resume_path(path(e1)));
    // Played exactly as Play in VLC: one argument, the three records.
    const auto calls = player_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::vector<std::string>{path(e1)});
    EXPECT_TRUE(app->session().store().is_watched(path(e1)));
    EXPECT_EQ(app->session().store().recent(), std::vector<std::string>{path(e1)});
    EXPECT_EQ(status(), "  Resuming E 01.mkv at 1:40 in VLC");

    // Set up after the resume has made its own record, so the count covers just what follows.
    QSignalSpy recorded(&app->session(), &LibrarySession::recent_changed);
    Standin& p = player();
    show(p, path(e1), "/t/7");
    p.send("status Playing");
    ASSERT_TRUE(wait_until([&] {
        p.poll();
        return !p.events().empty();
    }));
    // Comparing the whole list checks that a single seek was sent, and that it carries the track
    // id the player itself gave.
    EXPECT_EQ(p.events(), std::vector<QString>{"setposition /t/7 100000000"});
    p.send("status Paused");
    p.quit();
    // Waits for any change rather than the expected text, so a wrong status shows up in the
    // comparison below.
    ASSERT_TRUE(wait_until([&] { return status() != "  Resuming E 01.mkv at 1:40 in VLC"; }));
    EXPECT_EQ(status(), "  Stopped E 01.mkv at 1:40");
    EXPECT_TRUE(stored_near(e1, 100'000));

    // A plain play that reaches the end: "Finished", and no second record.
    app->_play_path(path(e2));
    EXPECT_EQ(status(), "  Playing E 02.mkv in VLC");
    Standin& q = player();
    show(q, path(e2), "/t/8");
    q.send("at 590000000");
    q.send("status Playing");
    q.send("status Stopped");
    q.quit();
    ASSERT_TRUE(wait_until([&] { return status() == "  Finished E 02.mkv"; })) << status().toStdString();
    // The one record comes from _play_path(); reaching the end of a play the window started itself
    // must not add another.
    EXPECT_EQ(recorded.count(), 1);  // the play's own
}

TEST_F(PlayerTest, AResumeWhosePlayerNeverShowsStandsAsAPlainPlay) {
    // The window from SetUp already has the normal wait, so it is replaced by one started with 200
    // ms.
    app.reset();
    resume_wait_ms = 200;
    start_window();
    app->session().set_position(path(e1), {100'000, 600'000});
    EXPECT_TRUE(app->_resume_path(path(e1)));
    EXPECT_EQ(status(), "  Resuming E 01.mkv at 1:40 in VLC");
    ASSERT_TRUE(wait_until([&] { return status() == "  Playing E 01.mkv in VLC"; }));
    // Shown later, it is not sent anywhere.
    Standin& p = player();
    show(p, path(e1), "/t/1");
    p.send("status Playing");
    p.send("status Paused");
    // Gives a mistaken seek time to arrive, since an empty list straight away would prove little.
    QTest::qWait(200);
    p.poll();
    EXPECT_TRUE(p.events().empty());
}

TEST_F(PlayerTest, AThousandPlayersChangeNothingAndTheWindowKeepsAnswering) {
    Standin& p = player();
    // Ten rounds of 100 make the thousand, all on a file outside the library, so none of them may
    // leave a position.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(p.send(QStringLiteral("many 100 ") + file_url(path("outside/Other.mkv"))));
    ASSERT_TRUE(p.send(QStringLiteral("pause-many")));
    QElapsedTimer answered;
    answered.start();
    app->_set_status(QStringLiteral("still here"));
    QTest::qWait(50);
    EXPECT_EQ(status(), "  still here");
    show(p, path(e2), "/t/2");  // the sentinel
    p.send("at 5000000");
    p.send("status Playing");
    p.send("status Paused");
    // The limit is 20 s instead of 5, as this position waits behind whatever the thousand players
    // have caused.
    EXPECT_TRUE(wait_until([&] { return stored_near(e2, 5'000); }, 20000));
    // The single entry is e2's, and at 5 s of 600 it doesn't count as a play either.
    EXPECT_EQ(app->session().positions().all().size(), 1u);
    EXPECT_TRUE(app->session().store().recent().empty());
}

}  // namespace
