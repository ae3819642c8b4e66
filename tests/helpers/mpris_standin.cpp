// A stand-in MPRIS player for the tests: it takes a name on the session bus
// and does what its standard input says, one command a line, answering
// "ok" to each (and "event ..." for what a client asked of it):
//   own NAME                  take the bus name (org.mpris.MediaPlayer2.vlc...)
//   track ID URL LENGTH_US    a new file: Metadata changes
//   status Playing|Paused|Stopped
//   at US                     where the file stands, without a signal
//   seek US                   Seeked, as a seek in the player sends it
//   rate R
//   bad KIND                  a malformed change (see send_bad)
//   many N URL                N more players on connections of their own, playing URL
//   quit                      leaves the bus and ends
// Position moves on by itself while playing, as a real player's does.
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

const QString PATH = QStringLiteral("/org/mpris/MediaPlayer2");
const QString PLAYER = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString PROPS = QStringLiteral("org.freedesktop.DBus.Properties");

// Flushed on each line: stdout to a pipe is block-buffered, so a test waiting for an answer would
// otherwise not see it.
void say(const QString& line) {
    std::fputs((line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// One player on one bus connection. As a virtual object it gets the raw calls to its path and
// answers them by hand. Position is not stored but worked out at each read from base_, clock_,
// rate_ and status_, so a setter that alters how it advances must first fix the position reached
// so far.
class Player : public QDBusVirtualObject {
public:
    // The clock must run from the start, since the elapsed time of a timer never started is
    // undefined.
    explicit Player(QDBusConnection bus) : bus_(std::move(bus)) { clock_.start(); }

    QString introspect(const QString&) const override { return {}; }

    // Returning false makes QtDBus answer with an error; that is the fate of unknown properties
    // and of methods such as Pause.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        const QString member = m.member();
        QDBusMessage reply;
        if (m.interface() == PROPS && member == QLatin1String("Get") && m.arguments().size() == 2) {
            const QVariantMap all = properties();
            const QString name = m.arguments()[1].toString();
            if (!all.contains(name)) return false;
            // Get must return a variant: without the QDBusVariant wrapper the bare value would go
            // out, with another signature.
            reply = m.createReply(QVariant::fromValue(QDBusVariant(all.value(name))));
        } else if (m.interface() == PROPS && member == QLatin1String("GetAll")) {
            reply = m.createReply(QVariant::fromValue(properties()));
        } else if (m.interface() == PLAYER && member == QLatin1String("SetPosition") &&
                   m.arguments().size() == 2) {
            const QString id = m.arguments()[0].value<QDBusObjectPath>().path();
            const qlonglong at = m.arguments()[1].toLongLong();
            // Reported before any check, so a test also sees the requests that are then ignored.
            say(QStringLiteral("event setposition %1 %2").arg(id).arg(at));
            reply = m.createReply();
            // The reply goes out ahead of the Seeked signal. A stale track id or a position
            // outside 0..length_ still gets a plain reply, but nothing moves. The return below
            // skips the common send, which would reply a second time.
            connection.send(reply);
            if (id == trackid_ && at >= 0 && at <= length_) seek(at);
            return true;
        } else {
            return false;
        }
        connection.send(reply);
        return true;
    }

    // In microseconds. With base_ 10'000'000 and rate 1.5, two seconds of playing add 2'000'000 *
    // 1.5, giving 13'000'000. A length of 0 means no cap; otherwise the position stops at the end
    // while the status stays Playing.
    qlonglong position() const {
        qlonglong at = base_;
        if (status_ == QLatin1String("Playing"))
            at += static_cast<qlonglong>(clock_.nsecsElapsed() / 1000 * rate_);
        return std::min(at, length_ > 0 ? length_ : at);
    }

    // Empty until the first track. The id is wrapped in QDBusObjectPath so that it travels as an
    // object path, not as a string.
    QVariantMap metadata() const {
        QVariantMap meta;
        if (trackid_.isEmpty()) return meta;
        meta.insert(QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackid_)));
        meta.insert(QStringLiteral("xesam:url"), url_);
        meta.insert(QStringLiteral("mpris:length"), length_);
        return meta;
    }

    QVariantMap properties() const {
        QVariantMap all;
        all.insert(QStringLiteral("PlaybackStatus"), status_);
        all.insert(QStringLiteral("Rate"), rate_);
        all.insert(QStringLiteral("Metadata"), metadata());
        all.insert(QStringLiteral("Position"), position());
        return all;
    }

    // Carries just the properties handed in; the last argument, the list of invalidated names,
    // stays empty. The setters do not announce Position here: clients must ask for it or follow
    // Seeked.
    void changed(const QVariantMap& props) {
        QDBusMessage s = QDBusMessage::createSignal(PATH, PROPS, QStringLiteral("PropertiesChanged"));
        s << PLAYER << props << QStringList();
        bus_.send(s);
    }

    // Leaves the status alone: a player that is Playing goes straight on from 0 in the new file.
    void track(const QString& id, const QString& url, qlonglong length) {
        trackid_ = id;
        url_ = url;
        length_ = length;
        set_base(0);
        changed({{QStringLiteral("Metadata"), metadata()}});
    }
    void status(const QString& s) {
        // Must come before status_ changes, as position() still needs the old one. Pausing 5 s
        // into a file stores 5'000'000; without this the position would fall back to the old
        // base_. On resuming, the restarted clock leaves out the time spent paused.
        set_base(position());
        status_ = s;
        changed({{QStringLiteral("PlaybackStatus"), s}});
    }
    // The value is stored unchecked; one beyond the length is capped when position() reads it.
    void at(qlonglong us) { set_base(us); }
    void seek(qlonglong us) {
        set_base(us);
        QDBusMessage s = QDBusMessage::createSignal(PATH, PLAYER, QStringLiteral("Seeked"));
        s << us;
        bus_.send(s);
    }
    void rate(double r) {
        // Settles the time played so far at the old rate. After 4 s at 1.0 and 1 s at 2.0 the
        // position is 6'000'000; without this line all 5 s would count double, giving 10'000'000.
        set_base(position());
        rate_ = r;
        changed({{QStringLiteral("Rate"), r}});
    }

    // Malformed changes a broken or hostile player could send.
    bool send_bad(const QString& kind) {
        // Takes arguments of any number and type, which changed() cannot send. The kinds below
        // leave the player's own state as it was, so Get and GetAll still answer properly.
        const auto signal = [&](const QString& iface, const QString& name, const QVariantList& args) {
            QDBusMessage s = QDBusMessage::createSignal(PATH, iface, name);
            s.setArguments(args);
            bus_.send(s);
        };
        if (kind == QLatin1String("types")) {
            changed({{QStringLiteral("PlaybackStatus"), 7},
                     {QStringLiteral("Rate"), QStringLiteral("fast")},
                     {QStringLiteral("Metadata"), QStringLiteral("none")}});
        } else if (kind == QLatin1String("metadata")) {
            QVariantMap meta;
            meta.insert(QStringLiteral("mpris:trackid"), 5);
            meta.insert(QStringLiteral("xesam:url"), QStringList{url_});
            meta.insert(QStringLiteral("mpris:length"), QStringLiteral("long"));
            changed({{QStringLiteral("Metadata"), meta}});
        } else if (kind == QLatin1String("lengths")) {
            // Starts from the current metadata, so that the length alone is wrong. 1 << 62 still
            // fits a signed 64-bit integer, but doubling it, or turning it into nanoseconds,
            // overflows.
            QVariantMap meta = metadata();
            meta.insert(QStringLiteral("mpris:length"), qlonglong(-5));
            changed({{QStringLiteral("Metadata"), meta}});
            meta.insert(QStringLiteral("mpris:length"), qlonglong(1) << 62);
            changed({{QStringLiteral("Metadata"), meta}});
        } else if (kind == QLatin1String("seeks")) {
            signal(PLAYER, QStringLiteral("Seeked"), {QStringLiteral("soon")});
            signal(PLAYER, QStringLiteral("Seeked"), {qlonglong(-1)});
            signal(PLAYER, QStringLiteral("Seeked"), {qlonglong(1) << 62});
            signal(PLAYER, QStringLiteral("Seeked"), {});
        } else if (kind == QLatin1String("shapes")) {
            signal(PROPS, QStringLiteral("PropertiesChanged"), {});
            signal(PROPS, QStringLiteral("PropertiesChanged"), {PLAYER});
            signal(PROPS, QStringLiteral("PropertiesChanged"), {5, QStringLiteral("x"), 3});
            signal(PROPS, QStringLiteral("PropertiesChanged"), {PLAYER, QStringList{QStringLiteral("a")}});
        } else if (kind == QLatin1String("urls")) {
            // Well-typed strings that name no plain local file: another scheme, a host, a broken
            // percent escape and an escaped NUL.
            for (const char* url :
                 {"http://example.com/a.mkv", "file://server/a.mkv", "file:///a/%zz", "file:///%00"}) {
                QVariantMap meta = metadata();
                meta.insert(QStringLiteral("xesam:url"), QString::fromLatin1(url));
                changed({{QStringLiteral("Metadata"), meta}});
            }
        } else {
            return false;
        }
        return true;
    }

private:
    // base_ is the position at the moment clock_ was last restarted, so the two must change
    // together.
    void set_base(qlonglong us) {
        base_ = us;
        clock_.restart();
    }

    // A handle to the shared connection, not a new one; signals leave under that connection's
    // unique name.
    QDBusConnection bus_;
    QString trackid_, url_;
    qlonglong length_ = 0;
    QString status_ = QStringLiteral("Stopped");
    double rate_ = 1.0;
    qlonglong base_ = 0;
    QElapsedTimer clock_;
};

QString name_of(const QString& line) { return line.section(QLatin1Char(' '), 0, 0); }
// Field 0 is the command. A missing field gives an empty string, which the number conversions turn
// into 0.
QString arg(const QString& line, int i) { return line.section(QLatin1Char(' '), i, i); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Room for the many players of one test.
    rlimit files{};
    // Each extra player holds a bus socket, so the soft limit of open files is raised to the hard
    // one.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        say(QStringLiteral("error no bus"));
        return 1;
    }
    Player player(bus);
    // Registered before any name is owned, so a client that sees the name appear finds the object
    // in place.
    bus.registerVirtualObject(PATH, &player);
    // Held by pointer because the bus keeps each object's address, which must survive the vector
    // growing.
    std::vector<std::unique_ptr<Player>> others;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    // Declared here for the handler to capture and filled in below; the handler cannot fire before
    // exec() runs the event loop.
    std::function<void(const QString&)> run;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // End of input ends the program, so it does not outlive a test that closes the pipe. The
        // notifier is switched off because a closed pipe stays readable and would keep firing.
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(chunk, n);
        // One read may hold several lines or part of one: "at 5\nse" runs "at 5" and keeps "se"
        // for the next read.
        for (qsizetype end; (end = pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            run(line);
        }
    });
    run = [&](const QString& line) {
        const QString cmd = name_of(line);
        bool ok = true;
        if (cmd == QLatin1String("own")) {
            ok = bus.registerService(arg(line, 1));
        } else if (cmd == QLatin1String("track")) {
            // The URL may hold spaces no more than a real one does: they come escaped.
            player.track(arg(line, 1), arg(line, 2), arg(line, 3).toLongLong());
        } else if (cmd == QLatin1String("status")) {
            player.status(arg(line, 1));
        } else if (cmd == QLatin1String("at")) {
            player.at(arg(line, 1).toLongLong());
        } else if (cmd == QLatin1String("seek")) {
            player.seek(arg(line, 1).toLongLong());
        } else if (cmd == QLatin1String("rate")) {
            player.rate(arg(line, 1).toDouble());
        } else if (cmd == QLatin1String("bad")) {
            ok = player.send_bad(arg(line, 1));
        } else if (cmd == QLatin1String("many")) {
            const int n = arg(line, 1).toInt();
            for (int i = 0; i < n && ok; ++i) {
                // connectToBus returns the existing connection when a name is reused, so names
                // count on from others.size() across several "many" commands.
                QDBusConnection c = QDBusConnection::connectToBus(
                    QDBusConnection::SessionBus, QStringLiteral("many-%1").arg(others.size()));
                auto p = std::make_unique<Player>(c);
                // Object first, name last, as for the main player. The first failure ends the loop
                // and is answered with "error".
                ok = c.isConnected() && c.registerVirtualObject(PATH, p.get()) &&
                     c.registerService(
                         QStringLiteral("org.mpris.MediaPlayer2.vlc.instance9%1").arg(others.size()));
                p->track(QStringLiteral("/t/%1").arg(i), arg(line, 2), 600'000'000);
                p->status(QStringLiteral("Playing"));
                others.push_back(std::move(p));
            }
        } else if (cmd == QLatin1String("pause-many")) {
            for (auto& p : others) p->status(QStringLiteral("Paused"));
        } else if (cmd == QLatin1String("quit")) {
            // The name is given up before "ok" is written, so a test that has read the answer can
            // rely on it. The return skips the common answer below, which would print a second
            // one.
            bus.unregisterService(arg(line, 1));
            say(QStringLiteral("ok"));
            input.setEnabled(false);
            app.quit();
            return;
        } else {
            ok = false;
        }
        say(ok ? QStringLiteral("ok") : QStringLiteral("error ") + line);
    };
    // Tells the test that the bus is reached and the object registered; commands written earlier
    // simply wait in the pipe.
    say(QStringLiteral("ready"));
    return QCoreApplication::exec();
}
