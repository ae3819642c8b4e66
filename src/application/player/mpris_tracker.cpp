/*
 * Follows the VLC players on the session bus and reports where the viewer stopped in a file. Each
 * player is kept under its unique bus name with an anchor, a position and the moment it held, from
 * which now_at() works out the current position without polling. Property changes, seeks and
 * Position replies move the anchor; a pause, stop, seek, change of file or exit sends the point
 * out through save_point(). Calls to the bus are asynchronous, so a reply looks its player up
 * again, and a generation number tells a current reading from an outdated one.
 */
#include "mpris_tracker.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <algorithm>
#include <cmath>

#include "guarded.h"
#include "positions.h"

namespace {

const QString MPRIS_PATH = QStringLiteral("/org/mpris/MediaPlayer2");
const QString PLAYER_IFACE = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString PROPS_IFACE = QStringLiteral("org.freedesktop.DBus.Properties");
const QString DBUS = QStringLiteral("org.freedesktop.DBus");
const QString DBUS_PATH = QStringLiteral("/org/freedesktop/DBus");
const QString VLC_PREFIX = QStringLiteral("org.mpris.MediaPlayer2.vlc");

// Microseconds, the unit of MPRIS positions and lengths; signals to the rest of the program carry
// milliseconds.
constexpr std::int64_t MAX_US = positions::MAX_LENGTH_MS * 1000;
// The player reached the end when it stops this close to it.
constexpr std::int64_t END_SLACK_US = 1'000'000;

// A prefix test, because further instances of a player add a suffix of their own to the name.
bool is_vlc(const QString& name) { return name.startsWith(VLC_PREFIX); }

// Variants can be nested, and the value of a Get reply arrives inside one, so the wrapping is
// peeled until a plain value is left.
QVariant unwrap(QVariant v) {
    while (v.metaType() == QMetaType::fromType<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
    return v;
}

// An a{sv}, as it comes: a map already, or still marshalled; anything else is not one.
bool to_map(const QVariant& value, QVariantMap& out) {
    const QVariant v = unwrap(value);
    if (v.metaType() == QMetaType::fromType<QVariantMap>()) {
        out = v.toMap();
        return true;
    }
    if (v.metaType() != QMetaType::fromType<QDBusArgument>()) return false;
    const auto arg = v.value<QDBusArgument>();
    // The signature is checked before extraction, since demarshalling another type as a map would
    // not give a usable one.
    if (arg.currentSignature() != QLatin1String("a{sv}")) return false;
    arg >> out;
    return true;
}

// A whole number of any D-Bus integer kind, or a finite double.
std::optional<std::int64_t> to_int(const QVariant& value) {
    const QVariant v = unwrap(value);
    switch (v.metaType().id()) {
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::UChar:
            return v.toLongLong();
        case QMetaType::ULongLong:
        case QMetaType::UInt:
        case QMetaType::UShort: {
            const qulonglong u = v.toULongLong();
            // A larger value would turn negative in the cast and pass for a position before the
            // start.
            if (u > static_cast<qulonglong>(INT64_MAX)) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        case QMetaType::Double: {
            const double d = v.toDouble();
            // The limit lies below 2^63, about 9.22e18, which keeps the cast defined. Fractions
            // are cut off: 1.9 becomes 1.
            if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
            return static_cast<std::int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

// Object paths count as text because a track id may come as either type.
std::optional<QString> to_text(const QVariant& value) {
    const QVariant v = unwrap(value);
    if (v.metaType() == QMetaType::fromType<QString>()) return v.toString();
    if (v.metaType() == QMetaType::fromType<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
    return std::nullopt;
}

}  // namespace

MprisTracker::MprisTracker(QDBusConnection bus, QObject* parent)
    : PlaybackTracker(parent), bus_(std::move(bus)) {
    // Without a bus nothing is subscribed or asked, and players_ stays empty unless
    // adopt_for_testing() fills it.
    if (!bus_.isConnected()) return;
    // Two rules for every player at once: the sender tells which one spoke.
    bus_.connect(QString(), MPRIS_PATH, PROPS_IFACE, QStringLiteral("PropertiesChanged"), this,
                 SLOT(on_properties(QDBusMessage)));
    bus_.connect(QString(), MPRIS_PATH, PLAYER_IFACE, QStringLiteral("Seeked"), this,
                 SLOT(on_seeked(QDBusMessage)));
    // Subscribed before the names are listed, so a player starting in between is not missed;
    // follow() ignores one that is reported twice.
    bus_.connect(DBUS, DBUS_PATH, DBUS, QStringLiteral("NameOwnerChanged"), this,
                 SLOT(on_owner_changed(QDBusMessage)));
    // The players already there.
    ask(QDBusMessage::createMethodCall(DBUS, DBUS_PATH, DBUS, QStringLiteral("ListNames")),
        [this](const QDBusMessage& reply) {
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
            for (const QString& name : unwrap(reply.arguments().front()).toStringList()) {
                if (!is_vlc(name)) continue;
                // Signals carry the sender's unique name, not the well-known one, so the owner
                // must be known before a signal can be matched to its player.
                ask(QDBusMessage::createMethodCall(DBUS, DBUS_PATH, DBUS, QStringLiteral("GetNameOwner"))
                        << name,
                    [this, name](const QDBusMessage& r) {
                        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return;
                        if (const std::optional<QString> unique = to_text(r.arguments().front()))
                            follow(name, *unique);
                    });
            }
        });
}

// Returns at once; `answered` runs later from the event loop, for error replies as well, so it has
// to check the message type. The watcher is a child of the tracker and the tracker is the
// connection's context, so no callback runs after its destruction.
void MprisTracker::ask(const QDBusMessage& call, std::function<void(const QDBusMessage&)> answered) {
    auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    ++asked_;
    connect(w, &QDBusPendingCallWatcher::finished, this,
            [this, answered = std::move(answered)](QDBusPendingCallWatcher* done) {
                // The watcher is still emitting its signal here, so it can't be deleted directly.
                done->deleteLater();
                --asked_;
                guarded([&] { answered(done->reply()); });
            });
}

void MprisTracker::on_properties(const QDBusMessage& m) {
    guarded([&] { handle_properties(m.service(), m.arguments()); });
}

void MprisTracker::on_seeked(const QDBusMessage& m) {
    guarded([&] { handle_seeked(m.service(), m.arguments()); });
}

void MprisTracker::on_owner_changed(const QDBusMessage& m) {
    guarded([&] {
        const QList<QVariant> a = m.arguments();
        // The arguments are the name, its old owner and its new owner; an empty owner means there
        // was none, or is none now.
        if (a.size() != 3) return;
        const std::optional<QString> name = to_text(a[0]), old_owner = to_text(a[1]),
                                     new_owner = to_text(a[2]);
        if (name && old_owner && new_owner) handle_owner(*name, *old_owner, *new_owner);
    });
}

// A name passing straight from one owner to another takes both branches: the old player is closed
// first, then the new one followed.
void MprisTracker::handle_owner(const QString& name, const QString& old_owner, const QString& new_owner) {
    if (!is_vlc(name)) return;
    if (!old_owner.isEmpty()) {
        const auto it = players_.find(old_owner);
        // One process can own several matching names. Its entry goes when the name it was followed
        // under is lost, not when another one is.
        if (it != players_.end() && it->second.name == name) {
            // Quit or crashed: where it stood, moved on to now, is where the viewer stopped.
            const Player gone = it->second;
            players_.erase(it);
            // A stopped player had its point dealt with when it stopped.
            if (gone.status != Status::stopped) save_point(gone);
            emit left(gone.name);
        }
    }
    if (!new_owner.isEmpty()) follow(name, new_owner);
}

void MprisTracker::follow(const QString& name, const QString& owner) {
    if (owner.isEmpty() || players_.count(owner) != 0) return;
    // The entry is made before the properties are asked for: the reply is dropped if it finds no
    // player under this owner.
    players_[owner].name = name;
    read_all(owner);
}

void MprisTracker::read_all(const QString& owner) {
    ask(QDBusMessage::createMethodCall(owner, MPRIS_PATH, PROPS_IFACE, QStringLiteral("GetAll"))
            << PLAYER_IFACE,
        [this, owner](const QDBusMessage& reply) {
            // The player may have left while the reply was on its way, so it is found again by
            // owner instead of holding a reference.
            const auto it = players_.find(owner);
            if (it == players_.end() || reply.type() != QDBusMessage::ReplyMessage ||
                reply.arguments().isEmpty())
                return;
            QVariantMap all;
            if (to_map(reply.arguments().front(), all)) take_properties(it->second, owner, all);
        });
}

void MprisTracker::adopt_for_testing(const QString& name, const QString& owner,
                                     const QVariantMap& properties) {
    players_[owner].name = name;
    take_properties(players_[owner], owner, properties);
}

void MprisTracker::handle_properties(const QString& sender, const QList<QVariant>& args) {
    const auto it = players_.find(sender);
    // The subscription names no sender, so other media players' signals arrive here too and are
    // dropped as unknown.
    if (it == players_.end() || args.size() < 2) return;
    // The same signal also reports changes of a player's other interfaces.
    if (to_text(args[0]) != PLAYER_IFACE) return;
    QVariantMap changed;
    if (to_map(args[1], changed)) take_properties(it->second, sender, changed);
}

// Takes a full set or just the changed properties; a missing key leaves its state alone. Metadata
// comes first, as a new file makes the old anchor void, then rate and status, and a single reading
// at the end serves them all.
void MprisTracker::take_properties(Player& p, const QString& owner, const QVariantMap& changed) {
    const Clock::time_point now = Clock::now();
    const std::int64_t at = now_at(p);  // where the old state stands now
    bool read = false;
    if (const auto m = changed.constFind(QStringLiteral("Metadata")); m != changed.constEnd()) {
        // take_metadata() overwrites these, and the old file's point still needs them.
        const QString old_track = p.trackid;
        const std::string old_path = p.path;
        const std::int64_t old_length = p.length;
        if (take_metadata(p, *m) && (p.trackid != old_track || p.path != old_path)) {
            // Another file: the old one was left where it stood.
            if (p.status != Status::stopped && !old_path.empty()) {
                // The copy keeps the anchor, rate and status, which still belong to the old file,
                // and gets back the path and length they go with.
                Player before = p;
                before.path = old_path;
                before.length = old_length;
                save_point(before);
            }
            // The new file's position is unknown until a reading or a seek arrives, and
            // save_point() refuses to report until then. Clearing `shown` lets the new file be
            // announced.
            p.anchored = false;
            p.shown = false;
            p.anchor = 0;
            p.anchor_time = now;
            read = true;
        }
    }
    if (const auto r = changed.constFind(QStringLiteral("Rate")); r != changed.constEnd()) {
        const QVariant v = unwrap(*r);
        bool ok = false;
        const double rate = v.toDouble(&ok);
        if (v.metaType().id() == QMetaType::Double && ok && std::isfinite(rate) && rate >= 0 && rate <= 64 &&
            rate != p.rate) {
            // Time already played must count at the old rate. After 10 s at rate 1 from anchor 0,
            // a change to 2 anchors at 10 s; without this the same moment would read as 20 s.
            if (p.anchored) anchor_at(p, at);
            p.rate = rate;
            read = true;
        }
    }
    if (const auto s = changed.constFind(QStringLiteral("PlaybackStatus")); s != changed.constEnd()) {
        const std::optional<QString> text = to_text(*s);
        std::optional<Status> status;
        if (text == QLatin1String("Playing")) status = Status::playing;
        if (text == QLatin1String("Paused")) status = Status::paused;
        if (text == QLatin1String("Stopped")) status = Status::stopped;
        if (status && *status != p.status) {
            const Status was = p.status;
            // Done while p.status is still the old one: on a pause the time played is added and
            // the position freezes, on a resume the clock restarts so the pause is not counted.
            // Worked out afresh, since the steps above may have moved the anchor.
            if (p.anchored) anchor_at(p, now_at(p));
            p.status = *status;
            if (*status == Status::stopped) {
                // Position reads 0 once stopped: the end is told from where it had got to,
                // or, just after a change, from the reading on its way.
                if (was != Status::stopped && p.anchored) save_point(p);
                // No position is known yet but a reading is in flight; position_read() saves the
                // point when it comes.
                if (was != Status::stopped && !p.anchored && p.reads > 0) p.stop_waits = true;
                // Playing the same file again after a stop announces it again.
                p.shown = false;
            } else {
                read = true;
                // The pause is saved from the reading requested below, not from the estimate.
                if (*status == Status::paused && was == Status::playing) p.save_waits = true;
            }
        }
    }
    if (read) {
        // Raised before the request, which carries the new number; replies to earlier requests no
        // longer match it.
        ++p.generation;
        read_position(owner);
    }
}

bool MprisTracker::take_metadata(Player& p, const QVariant& value) {
    // All or nothing: a member of the wrong kind or out of range leaves the
    // track as it was. A missing one is no error (no file, length unknown).
    QVariantMap meta;
    if (!to_map(value, meta)) return false;
    QString trackid;
    std::string path;
    std::int64_t length = 0;
    if (const auto id = meta.constFind(QStringLiteral("mpris:trackid")); id != meta.constEnd()) {
        const std::optional<QString> text = to_text(*id);
        if (!text) return false;
        trackid = *text;
    }
    if (const auto url = meta.constFind(QStringLiteral("xesam:url")); url != meta.constEnd()) {
        const QVariant v = unwrap(*url);
        if (v.metaType() != QMetaType::fromType<QString>()) return false;
        const QByteArray bytes = v.toString().toUtf8();
        // A URL that gives no file path leaves the path empty. The track is still accepted, but no
        // point is saved for it.
        path = positions::file_url_path({bytes.constData(), static_cast<std::size_t>(bytes.size())})
                   .value_or("");
    }
    if (const auto len = meta.constFind(QStringLiteral("mpris:length")); len != meta.constEnd()) {
        const std::optional<std::int64_t> us = to_int(*len);
        if (!us || *us < 0 || *us > MAX_US) return false;
        length = *us;
    }
    // Nothing in p is touched before this, so each early return above leaves the old track whole.
    p.trackid = trackid;
    p.path = std::move(path);
    p.length = length;
    return true;
}

void MprisTracker::handle_seeked(const QString& sender, const QList<QVariant>& args) {
    const auto it = players_.find(sender);
    if (it == players_.end() || args.size() != 1) return;
    Player& p = it->second;
    const QVariant v = unwrap(args[0]);
    if (v.metaType().id() != QMetaType::LongLong) return;
    const std::int64_t at = v.toLongLong();
    // The upper bound is the file's length where known; a length of 0 means unknown, leaving
    // MAX_US as the limit.
    if (at < 0 || (p.length > 0 && at > p.length) || at > MAX_US) return;
    ++p.generation;  // a reading asked for before is out of date
    anchor_at(p, at);
    // A seek states the position itself, so it serves as the anchor even if no reading has arrived
    // yet.
    p.anchored = true;
    if (p.status != Status::stopped) save_point(p);
    say_showing(p);
}

void MprisTracker::read_position(const QString& owner) {
    const auto it = players_.find(owner);
    if (it == players_.end()) return;
    const std::uint64_t generation = it->second.generation;
    // Counts readings in flight, which lets a stop know whether one is still to come.
    ++it->second.reads;
    ask(QDBusMessage::createMethodCall(owner, MPRIS_PATH, PROPS_IFACE, QStringLiteral("Get"))
            << PLAYER_IFACE << QStringLiteral("Position"),
        [this, owner, generation](const QDBusMessage& reply) { position_read(owner, generation, reply); });
}

void MprisTracker::position_read(const QString& owner, std::uint64_t generation, const QDBusMessage& reply) {
    const auto it = players_.find(owner);
    if (it == players_.end()) return;
    Player& p = it->second;
    // Comes before the early returns so that every reply for a known player is counted off, failed
    // or outdated ones included.
    --p.reads;
    const bool latest = generation == p.generation;
    // A stop that came while the reading was on its way takes the reading.
    const bool usable = p.status != Status::stopped || p.stop_waits;
    std::optional<std::int64_t> at;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        const QVariant v = unwrap(reply.arguments().front());
        if (v.metaType().id() == QMetaType::LongLong) at = v.toLongLong();
    }
    // A reading that makes no sense is no reading: the worked-out position stands.
    if (at && (*at < 0 || *at > MAX_US || (p.length > 0 && *at > p.length))) at.reset();
    // An outdated reading is used just while there is no anchor; it never replaces a known
    // position.
    if (at && usable && (latest || !p.anchored)) {
        anchor_at(p, *at);
        p.anchored = true;
    }
    if (!latest) return;
    // The latest reading failed or made no sense and nothing else is known, so the file counts
    // from its start.
    if (!p.anchored && usable) {
        anchor_at(p, 0);
        p.anchored = true;
    }
    if (p.save_waits) {
        // Cleared even when the player has since resumed, so that a later reading does not save a
        // point for a pause that is over.
        p.save_waits = false;
        if (p.status == Status::paused) save_point(p);
    }
    if (p.stop_waits) {
        p.stop_waits = false;
        if (p.status == Status::stopped) save_point(p);
    }
    say_showing(p);
}

// In microseconds. Anchored at 60,000,000 and playing for 2 s at rate 1.5, the result is
// 63,000,000; paused or stopped, it is the anchor itself. The clamp keeps an estimate from running
// past the end.
std::int64_t MprisTracker::now_at(const Player& p) const {
    std::int64_t at = p.anchor;
    if (p.status == Status::playing) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.anchor_time);
        at += static_cast<std::int64_t>(static_cast<double>(elapsed.count()) * p.rate);
    }
    const std::int64_t top = p.length > 0 ? p.length : MAX_US;
    return std::clamp<std::int64_t>(at, 0, top);
}

// Position and moment are set together, as now_at() adds the time since the second to the first.
// `anchored` is left to the caller.
void MprisTracker::anchor_at(Player& p, std::int64_t at) {
    p.anchor = at;
    p.anchor_time = Clock::now();
}

// Needs a file, its length and a known position, else nothing is sent. With a length of
// 1,500,000,000 and a position of 1,499,200,000 it sends 1,499,200 and 1,500,000 ms, and true for
// the end, as the position is past 1,499,000,000.
void MprisTracker::save_point(const Player& p) {
    if (p.path.empty() || p.length <= 0 || !p.anchored) return;
    const std::int64_t at = now_at(p);
    emit stopped_at(p.name, p.path, at / 1000, p.length / 1000, at >= p.length - END_SLACK_US);
}

// Called whenever a condition may have become true; `shown` keeps it to one signal until a new
// file or a stop resets it.
void MprisTracker::say_showing(Player& p) {
    if (p.shown || p.path.empty() || p.length <= 0 || !p.anchored || p.status == Status::stopped) return;
    p.shown = true;
    emit showing(p.name, p.path);
}

// True means the request was sent, not that the player moved: the reply is not awaited, and the
// anchor changes when the player's Seeked signal arrives. SetPosition needs the track id, so a
// player without one is passed over.
bool MprisTracker::seek(const QString& player, std::int64_t at_ms) {
    for (const auto& [owner, p] : players_) {
        if (p.name != player || p.trackid.isEmpty() || p.path.empty()) continue;
        const std::int64_t at = std::clamp<std::int64_t>(at_ms * 1000, 0, p.length);
        bus_.asyncCall(
            QDBusMessage::createMethodCall(owner, MPRIS_PATH, PLAYER_IFACE, QStringLiteral("SetPosition"))
            << QVariant::fromValue(QDBusObjectPath(p.trackid)) << QVariant::fromValue(qlonglong(at)));
        return true;
    }
    return false;
}

std::unique_ptr<PlaybackTracker> make_playback_tracker() {
    // A connection of its own, to the bus DBUS_SESSION_BUS_ADDRESS names now
    // (the system's library keeps the first address it read for the process).
    static int made = 0;
    // Qt hands back the existing connection when a name is reused, so the counter gives each
    // tracker a name of its own.
    const QString name = QStringLiteral("kinoloom-player-%1").arg(++made);
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    return std::make_unique<MprisTracker>(
        address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                          : QDBusConnection::connectToBus(address, name));
}
