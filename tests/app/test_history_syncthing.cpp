// The shared history end to end through the real engine: two Syncthing
// daemons on loopback, each keeping one computer's copy of the shared
// folder, and two homes sharing their history through those copies.
// The daemons talk to each other over 127.0.0.1 and to nothing else.
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>

#include "harness.h"
#include "history_share.h"
#include "library_session.h"

namespace fs = std::filesystem;

namespace {

// A limit, not a delay: qWaitFor returns as soon as its condition holds, so the full minute is
// only spent when a change never arrives.
constexpr int CONVERGE_MS = 60000;

// Listening on port 0 lets the system pick an unused loopback port. The server closes when the
// function returns, which releases the port for a daemon to bind. 0 means that none could be had,
// and start_daemons() gives up on it.
int free_port() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
    return s.serverPort();
}

// One Syncthing process with its own home, keys and copy of the shared folder. start_daemons()
// fills in the names, paths and ports; generate() then makes the keys, configure() writes the
// settings and start() launches it. stop() and start() can be repeated, since all that identifies
// the daemon stays in its home and these fields.
struct Daemon {
    std::string name, home, folder, id, apikey;
    int listen_port = 0, gui_port = 0;
    std::unique_ptr<QProcess> proc;

    // Runs the program twice on the same home: the first run makes the keys, the second prints the
    // device id that belongs to them. Each run blocks for up to a minute; a program that cannot
    // start, times out or exits with an error gives false.
    bool generate(const QString& exe) {
        QProcess p;
        p.setProcessEnvironment(env());
        p.start(exe, {QStringLiteral("generate"), QString::fromStdString("--home=" + home),
                      QStringLiteral("--no-default-folder"), QStringLiteral("--skip-port-probing")});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return false;
        p.start(exe, {QString::fromStdString("--home=" + home), QStringLiteral("--device-id")});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) return false;
        // The printed id ends in a newline, which must go: the id is put into XML attributes and
        // searched for in the REST answer.
        id = QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
        return !id.empty();
    }

    // Every way of finding or being found turned off; the peer named by its loopback address.
    void configure(const Daemon& peer) const {
        const auto device = [](const Daemon& d, const std::string& address) {
            return "  <device id=\"" + d.id + "\" name=\"" + d.name +
                   "\" compression=\"metadata\" introducer=\"false\">\n    <address>" + address +
                   "</address>\n    <autoAcceptFolders>false</autoAcceptFolders>\n  </device>\n";
        };
        // The temporary stream replaces any earlier config.xml and closes at the end of the
        // statement, so the file is complete before start() runs. With a rescan only once an hour,
        // changes are picked up by the file watcher, which gathers them for 1 s.
        std::ofstream(home + "/config.xml")
            << "<configuration version=\"36\">\n"
               "  <folder id=\"kinoloom-history\" label=\"history\" path=\""
            << folder
            << "\" type=\"sendreceive\" rescanIntervalS=\"3600\" fsWatcherEnabled=\"true\" "
               "fsWatcherDelayS=\"1\">\n"
               "    <filesystemType>basic</filesystemType>\n"
               "    <device id=\""
            << id << "\"></device>\n    <device id=\"" << peer.id
            << "\"></device>\n"
               "    <minDiskFree unit=\"%\">0</minDiskFree>\n"
               "  </folder>\n"
            << device(*this, "dynamic") << device(peer, "tcp://127.0.0.1:" + std::to_string(peer.listen_port))
            << "  <gui enabled=\"true\" tls=\"false\">\n    <address>127.0.0.1:" << gui_port
            << "</address>\n    <apikey>" << apikey
            << "</apikey>\n  </gui>\n"
               "  <options>\n"
               "    <listenAddress>tcp://127.0.0.1:"
            << listen_port
            << "</listenAddress>\n"
               "    <globalAnnounceServer></globalAnnounceServer>\n"
               "    <globalAnnounceEnabled>false</globalAnnounceEnabled>\n"
               "    <localAnnounceEnabled>false</localAnnounceEnabled>\n"
               "    <relaysEnabled>false</relaysEnabled>\n"
               "    <natEnabled>false</natEnabled>\n"
               "    <stunServer></stunServer>\n"
               "    <stunKeepaliveStartS>0</stunKeepaliveStartS>\n"
               "    <announceLANAddresses>false</announceLANAddresses>\n"
               "    <urAccepted>-1</urAccepted>\n"
               "    <urURL></urURL>\n"
               "    <crashReportingEnabled>false</crashReportingEnabled>\n"
               "    <crashReportingURL></crashReportingURL>\n"
               "    <autoUpgradeIntervalH>0</autoUpgradeIntervalH>\n"
               "    <releasesURL></releasesURL>\n"
               "    <startBrowser>false</startBrowser>\n"
               "    <minHomeDiskFree unit=\"%\">0</minHomeDiskFree>\n"
               "    <setLowPriority>false</setLowPriority>\n"
               "  </options>\n"
               "</configuration>\n";
    }

    // HOME points at the daemon's own directory, so that it does not touch the user's Syncthing
    // setup. The proxy variables are dropped because the daemons must reach each other directly on
    // loopback.
    QProcessEnvironment env() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("HOME"), QString::fromStdString(home));
        e.insert(QStringLiteral("STNOUPGRADE"), QStringLiteral("1"));
        e.insert(QStringLiteral("STNODEFAULTFOLDER"), QStringLiteral("1"));
        e.remove(QStringLiteral("all_proxy"));
        e.remove(QStringLiteral("http_proxy"));
        e.remove(QStringLiteral("https_proxy"));
        return e;
    }

    // The result of the start is not checked here: a daemon that did not come up shows as a
    // connection that is never made. Output is appended, so a restart keeps the log of the earlier
    // run.
    void start(const QString& exe) {
        proc = std::make_unique<QProcess>();
        proc->setProcessEnvironment(env());
        proc->setProcessChannelMode(QProcess::MergedChannels);
        proc->setStandardOutputFile(QString::fromStdString(home + "/out.log"), QIODevice::Append);
        proc->start(exe, {QStringLiteral("serve"), QString::fromStdString("--home=" + home),
                          QStringLiteral("--no-browser"), QStringLiteral("--no-restart"),
                          QStringLiteral("--no-upgrade"), QStringLiteral("--no-default-folder"),
                          QStringLiteral("--skip-port-probing")});
        proc->waitForStarted(10000);
    }
    // Asks the process to end and kills it if it is still there after 20 s. Without a process it
    // does nothing, so it may be called twice or on a daemon that was never started.
    void stop() {
        if (!proc) return;
        proc->terminate();
        if (!proc->waitForFinished(20000)) proc->kill();
        proc->waitForFinished(5000);
        proc.reset();
    }
    bool running() const { return proc && proc->state() == QProcess::Running; }

    // The REST answer to a GET, or nothing.
    QByteArray get(const char* what) const {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(gui_port));
        if (!s.waitForConnected(1000)) return {};
        s.write(QByteArray("GET ") + what + " HTTP/1.0\r\nHost: 127.0.0.1:" + QByteArray::number(gui_port) +
                "\r\nX-API-Key: " + QByteArray::fromStdString(apikey) + "\r\n\r\n");
        // HTTP/1.0 without keep-alive has the server close the connection after its answer, which
        // ends the loop; 2 s of silence ends it too. The result still holds the status line and
        // headers, so callers search it for keys rather than parse it as JSON.
        QByteArray all;
        while (s.waitForReadyRead(2000)) all += s.readAll();
        return all;
    }
    // Looks for the peer's id, then for the first "connected" key after it. The 20 bytes from that
    // key are enough for the value: with a space after the colon, the key and true take 17. An
    // empty answer or an unlisted peer counts as not connected, so this can be polled while the
    // daemon is still starting.
    bool connected_to(const Daemon& peer) const {
        const QByteArray answer = get("/rest/system/connections");
        const qsizetype at = answer.indexOf(QByteArray::fromStdString(peer.id));
        if (at < 0) return false;
        const qsizetype conn = answer.indexOf("\"connected\"", at);
        return conn >= 0 && answer.mid(conn, 20).contains("true");
    }
};

// Two computers in one process: the application's session with daemon da, and session b with
// daemon db. Their libraries hold the same relative paths under different roots, and their shared
// folders are separate directories, so a change can only cross through the daemons.
class SyncthingTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        // Empty when the program is not found, which start_daemons() reports as a reason to skip.
        exe = QStandardPaths::findExecutable(QStringLiteral("syncthing"));
        for (const char* f : {"Show/Season 1/E01.mkv", "Show/Season 1/E02.mkv", "Show/Season 2/E01.mkv"}) {
            touch(std::string("a/TV/") + f);
            touch(std::string("b/TV/") + f);
        }
        home_b = mkdir("home-b");
    }
    void TearDown() override {
        // The second session goes before the daemon that serves its folder, and both before the
        // base class tears down. A skipped test passes through here too, with daemons that may
        // never have started.
        b.reset();
        for (Daemon* d : {&da, &db}) d->stop();
        AppTest::TearDown();
    }
    // Both daemons up and connected; false (with why) when Syncthing cannot run here.
    bool start_daemons(std::string& why) {
        if (exe.isEmpty()) {
            why = "syncthing is not installed (scripts/install-deps.sh test installs it)";
            return false;
        }
        da.name = "a";
        db.name = "b";
        for (Daemon* d : {&da, &db}) {
            d->home = mkdir("st-" + d->name);
            d->folder = mkdir("Sync-" + d->name);
            // Syncthing refuses to sync a folder that lacks this marker directory.
            fs::create_directories(d->folder + "/.stfolder");
            d->listen_port = free_port();
            d->gui_port = free_port();
            d->apikey = "kinoloom-test-" + d->name;
            if (d->listen_port == 0 || d->gui_port == 0 || !d->generate(exe)) {
                why = "syncthing could not make its keys, or no loopback port is free";
                return false;
            }
        }
        // Only after the loop: each configuration names the other daemon's id and listening port,
        // so both must have been made first.
        da.configure(db);
        db.configure(da);
        for (Daemon* d : {&da, &db}) d->start(exe);
        // Both sides must report the connection, since one can list it before the other does.
        if (!QTest::qWaitFor([&] { return da.connected_to(db) && db.connected_to(da); }, 30000)) {
            std::ifstream log(da.home + "/out.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            // Only the end of the log is kept, where the reason for a failure is most likely to
            // be.
            if (text.size() > 1500) text = text.substr(text.size() - 1500);
            why = "the two syncthing daemons did not connect over 127.0.0.1; the first one said:\n" + text;
            return false;
        }
        return true;
    }
    LibrarySession& start_b() {
        // The home is one setting for the whole process, so it points at the second home only
        // while that session is made, loaded and started, and is then put back for the
        // application.
        state::set_home_for_testing(home_b);
        b = std::make_unique<LibrarySession>();
        b->load();
        b->start();
        state::set_home_for_testing(home);
        if (b->store().roots().empty()) b->add_root(path("b/TV"));
        return *b;
    }

    QString exe;
    Daemon da, db;
    std::string home_b;
    std::unique_ptr<LibrarySession> b;
};

}  // namespace

TEST_F(SyncthingTest, TwoComputersConvergeThroughTwoDaemonsOnLoopback) {
    std::string why;
    // A machine without Syncthing, or one where the daemons cannot connect, skips the test instead
    // of failing it.
    if (!start_daemons(why)) GTEST_SKIP() << "Syncthing cannot run here: " << why;
    make_app();
    LibrarySession& a = app->session();
    a.add_root(path("a/TV"));
    LibrarySession& other = start_b();
    // Each session gets its own daemon's folder. A result that tests false is the good case here.
    ASSERT_FALSE(a.history().share(da.folder));
    ASSERT_FALSE(other.history().share(db.folder));

    QElapsedTimer t;
    t.start();
    a.set_watched(path("a/TV/Show/Season 1/E01.mkv"), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.store().is_watched(path("b/TV/Show/Season 1/E01.mkv")); },
                                CONVERGE_MS));
    const qint64 first = t.elapsed();
    t.restart();
    other.record_play(path("b/TV/Show/Season 2/E01.mkv"));
    app->tree()._populate(key("a/TV"));
    // The list must equal exactly this one play: the mark made before it is no play and must not
    // appear in it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return a.store().recent() == std::vector<std::string>{path("a/TV/Show/Season 2/E01.mkv")}; },
        CONVERGE_MS));
    const qint64 back = t.elapsed();

    // One daemon stopped: both computers change; after it starts again, both converge.
    db.stop();
    a.set_watched(path("a/TV/Show/Season 1/E02.mkv"), true);
    a.record_play(path("a/TV/Show/Season 1/E02.mkv"));
    // The other's changes come later by the clock: within one millisecond
    // the computers' ids would order them.
    QTest::qWait(10);
    other.set_watched(path("b/TV/Show/Season 1/E01.mkv"), false);
    other.clear_watching();
    // Longer than the watcher's 1 s delay, so the first daemon has had time to notice the change.
    // That the mark is still missing then shows that it really depends on the stopped daemon.
    QTest::qWait(1500);
    EXPECT_FALSE(other.store().is_watched(path("b/TV/Show/Season 1/E02.mkv")));
    t.restart();
    // The same home and configuration give it the same id and port, so the first daemon recognises
    // it as its peer.
    db.start(exe);
    // Turns the first computer's paths into the second's by swapping the root: a/TV/Show/Season
    // 1/E02.mkv loses the length of a/TV, and b/TV goes before the remaining /Show/Season
    // 1/E02.mkv. Each path must lie under a/TV, the one root added to that session here.
    const auto mapped = [&](const std::vector<std::string>& list) {
        std::vector<std::string> out;
        for (const std::string& p : list) out.push_back(path("b/TV") + p.substr(path("a/TV").size()));
        return out;
    };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // All four must hold at the same moment: the mark has gone one way, the unmark the
            // other, and both lists agree. Agreement of the lists alone would not show that the
            // marks had crossed.
            return other.store().is_watched(path("b/TV/Show/Season 1/E02.mkv")) &&
                   !a.store().is_watched(path("a/TV/Show/Season 1/E01.mkv")) &&
                   mapped(a.store().recent()) == other.store().recent() &&
                   mapped(a.store().watching().items()) == other.store().watching().items();
        },
        CONVERGE_MS));
    const qint64 healed = t.elapsed();
    // Newest first: the play made while the daemon was down stands before the earlier one.
    // Clearing the watching list leaves the recent list alone.
    EXPECT_EQ(other.store().recent(), (std::vector<std::string>{path("b/TV/Show/Season 1/E02.mkv"),
                                                                path("b/TV/Show/Season 2/E01.mkv")}));
    // The other's Clear of Shows & Seasons came after this one's play: the latest wins.
    EXPECT_TRUE(a.store().watching().items().empty());
    // Each daemon knows its peer by its loopback address, and no other address.
    for (const Daemon* d : {&da, &db}) {
        const QByteArray answer = d->get("/rest/system/connections");
        for (qsizetype at = answer.indexOf("\"address\""); at >= 0;
             at = answer.indexOf("\"address\"", at + 1)) {
            const qsizetype open = answer.indexOf('"', answer.indexOf(':', at) + 1);
            const QByteArray address = answer.mid(open + 1, answer.indexOf('"', open + 1) - open - 1);
            // An empty address is accepted, as an entry without a live connection has none to
            // show.
            EXPECT_TRUE(address.isEmpty() || address.startsWith("127.0.0.1:")) << address.toStdString();
        }
    }
    // Each journal had one writer: no conflict copy was ever made.
    for (const Daemon* d : {&da, &db})
        for (const auto& e : fs::directory_iterator(d->folder))
            EXPECT_EQ(e.path().filename().string().find("sync-conflict"), std::string::npos);
    std::cout << "[ syncthing ] first mark " << first << " ms, back " << back << " ms, healed after restart "
              << healed << " ms\n";
    // The times are recorded for the test report and never compared with a limit; only CONVERGE_MS
    // can fail a slow run.
    RecordProperty("first_mark_ms", static_cast<int>(first));
    RecordProperty("back_ms", static_cast<int>(back));
    RecordProperty("healed_ms", static_cast<int>(healed));
}
