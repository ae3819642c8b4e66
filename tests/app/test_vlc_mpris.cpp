// The real VLC end to end: a short video made here, played by VLC as an
// unprivileged user (VLC refuses root) under Xvfb with dummy audio and video
// output and a session bus of the test's own; paused and quit over MPRIS,
// the window keeps where it stood.
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <functional>

#include "harness.h"
#include "mpris_tracker.h"
#include "player_follower.h"

namespace {

// Starts a private D-Bus daemon, a virtual X server and the real player as child processes, then
// drives the player over MPRIS while the application under test listens on the same bus. The order
// matters: the bus address must be in the environment before the window is made, and the window is
// up before the player starts. The position is read from the player while it is paused, then
// compared with what the session holds once the player has left the bus.
constexpr uid_t NOBODY = 65534;

// Polls through qWait, which runs the event loop, so the window's own D-Bus signals and timers are
// handled between checks. The condition is tested before the clock, so it runs at least once even
// with a limit of 0.
bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

// A minute of 16 × 16 video at two frames a second, uncompressed (YUV4MPEG2).
void write_video(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "YUV4MPEG2 W16 H16 F2:1 Ip A1:1 C420jpeg\n";
    // Each 4:2:0 frame is 16 × 16 = 256 luma bytes plus two 8 × 8 chroma planes, 128 bytes in all.
    // 120 frames at 2 a second give the 60'000 ms expected at the end.
    for (int frame = 0; frame < 120; ++frame)
        out << "FRAME\n" << std::string(256, static_cast<char>(frame)) << std::string(128, '\x80');
}

class VlcTest : public AppTest {
protected:
    void TearDown() override {
        // Clients go before the servers they are connected to. After a skip or an early failed
        // assertion, the processes that never started are passed over.
        for (QProcess* p : {&vlc_, &xvfb_, &bus_}) {
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            p->waitForFinished(5000);
        }
        AppTest::TearDown();
    }

    // The player's property, asked over the window's own connection.
    QVariant property(const QString& name) {
        const QDBusConnection& bus = static_cast<MprisTracker*>(app->player_follower().tracker())->bus();
        const QDBusMessage reply =
            bus.call(QDBusMessage::createMethodCall(VLC, QStringLiteral("/org/mpris/MediaPlayer2"),
                                                    QStringLiteral("org.freedesktop.DBus.Properties"),
                                                    QStringLiteral("Get"))
                     << QStringLiteral("org.mpris.MediaPlayer2.Player") << name);
        // An error or empty reply gives an invalid QVariant, which reads as 0 or an empty string,
        // so the polling conditions simply try again.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return reply.arguments().front().value<QDBusVariant>().variant();
    }
    bool call(const QString& iface, const QString& method, const QVariantList& args = {}) {
        const QDBusConnection& bus = static_cast<MprisTracker*>(app->player_follower().tracker())->bus();
        QDBusMessage m =
            QDBusMessage::createMethodCall(VLC, QStringLiteral("/org/mpris/MediaPlayer2"), iface, method);
        m.setArguments(args);
        return bus.call(m).type() == QDBusMessage::ReplyMessage;
    }

    const QString VLC = QStringLiteral("org.mpris.MediaPlayer2.vlc");
    // Members rather than locals, so TearDown still reaches them when an ASSERT leaves the test
    // early.
    QProcess bus_, xvfb_, vlc_;
};

TEST_F(VlcTest, PausedAndQuitOverMprisTheStoredPositionIsWhereVlcStood) {
    const QString vlc = QStandardPaths::findExecutable(QStringLiteral("vlc"), {"/usr/bin", "/usr/local/bin"});
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (vlc.isEmpty() || xvfb.isEmpty() || daemon.isEmpty())
        GTEST_SKIP() << "needs vlc, Xvfb and dbus-daemon (scripts/install-deps.sh test)";
    // VLC refuses to run as root: as root, it runs as nobody; elsewhere as ourselves.
    QStringList as_user;
    if (::getuid() == 0) {
        as_user = {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(NOBODY),
                   QStringLiteral("--regid=%1").arg(NOBODY), QStringLiteral("--clear-groups"),
                   QStringLiteral("--")};
        // A trial run: a missing setpriv and a refused switch both give a non-zero result. mid(1)
        // makes a copy, so "true" does not end up in as_user.
        if (QProcess::execute(as_user[0], as_user.mid(1) << QStringLiteral("true")) != 0)
            GTEST_SKIP() << "running as root and cannot switch to an unprivileged user (setpriv failed): "
                            "VLC refuses to run as root";
    }

    // Everything the other user needs is readable by it; its home is its own.
    ::chmod(root.c_str(), 0755);
    const std::string video = path("lib/Show/S1/E 01.mkv");
    mkdir("lib/Show/S1");
    write_video(video);
    const std::string vlc_home = mkdir("vlc-home");
    mkdir("vlc-home/.config/vlc");
    std::ofstream(vlc_home + "/.config/vlc/vlcrc") << "aout=dummy\nvout=dummy\nqt-privacy-ask=0\n";
    // The iterator yields only what lies beneath vlc_home, so the directory itself needs its own
    // chown.
    if (::getuid() == 0)
        for (const auto& e : std::filesystem::recursive_directory_iterator(vlc_home))
            (void)::chown(e.path().c_str(), NOBODY, NOBODY);
    (void)::chown(vlc_home.c_str(), NOBODY, NOBODY);

    // A bus that lets either user in.
    const std::string socket = path("bus");
    std::ofstream(path("bus.conf"))
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // With --nofork the daemon stays the direct child, so killing bus_ ends the daemon itself.
    bus_.start(daemon, {QStringLiteral("--config-file=") + QString::fromStdString(path("bus.conf")),
                        QStringLiteral("--nofork"), QStringLiteral("--nopidfile")});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }, 5000));
    const std::string address = "unix:path=" + socket;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // With -displayfd 1 the server picks a free display and writes its number to stdout: "99"
    // becomes ":99" below. That line also tells the test the server is up.
    xvfb_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                       QStringLiteral("0"), QStringLiteral("640x480x24"), QStringLiteral("-nolisten"),
                       QStringLiteral("tcp")});
    ASSERT_TRUE(xvfb_.waitForReadyRead(10000)) << "Xvfb did not start";
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb_.readLine()).trimmed();

    make_app();
    app->session().add_root(path("lib"));
    auto& tracker = *static_cast<MprisTracker*>(app->player_follower().tracker());

    QStringList args = as_user;
    args << QStringLiteral("env") << QStringLiteral("HOME=") + QString::fromStdString(vlc_home)
         << QStringLiteral("DISPLAY=") + display
         << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + QString::fromStdString(address) << vlc
         << QString::fromStdString(video);
    vlc_.setProcessChannelMode(QProcess::MergedChannels);
    // start takes its arguments by reference, so it sees the list after takeFirst: the program is
    // setpriv when root, otherwise env.
    vlc_.start(args.takeFirst(), args);
    // Position is in microseconds, so this waits for half a second of real playback before
    // seeking.
    ASSERT_TRUE(wait_until(
        [&] { return tracker.players() == 1 && property("Position").toLongLong() > 500'000; }, 30000))
        << "VLC did not play the file: " << vlc_.readAll().toStdString();
    // The map arrives still marshalled, hence qdbus_cast. SetPosition needs the track id from it.
    const QVariantMap meta = qdbus_cast<QVariantMap>(property(QStringLiteral("Metadata")));
    const QString trackid = meta.value(QStringLiteral("mpris:trackid")).value<QDBusObjectPath>().path();
    ASSERT_FALSE(trackid.isEmpty());

    const QString player_iface = QStringLiteral("org.mpris.MediaPlayer2.Player");
    ASSERT_TRUE(
        call(player_iface, QStringLiteral("SetPosition"),
             {QVariant::fromValue(QDBusObjectPath(trackid)), QVariant::fromValue(qlonglong(20'000'000))}));
    QTest::qWait(700);
    ASSERT_TRUE(call(player_iface, QStringLiteral("Pause")));
    // The position is read only once the player reports Paused, so it no longer moves.
    ASSERT_TRUE(
        wait_until([&] { return property(QStringLiteral("PlaybackStatus")).toString() == "Paused"; }, 5000));
    const qlonglong stood = property(QStringLiteral("Position")).toLongLong() / 1000;
    ASSERT_TRUE(call(QStringLiteral("org.mpris.MediaPlayer2"), QStringLiteral("Quit")));
    // Waits for the tracker to notice the player is gone before the stored position is read.
    ASSERT_TRUE(wait_until([&] { return tracker.players() == 0; }, 10000));
    vlc_.waitForFinished(10000);

    const std::optional<positions::Position> kept = app->session().position(video);
    ASSERT_TRUE(kept);
    EXPECT_NEAR(kept->at_ms, stood, 1000);
    // Guards against an ignored seek, which the comparison with the player's own position would
    // let through: 20 s plus the 700 ms played.
    EXPECT_NEAR(kept->at_ms, 20'700, 1500);
    EXPECT_EQ(kept->length_ms, 60'000);
}

}  // namespace
