// The players of the session bus that speak MPRIS under a VLC name
// (org.mpris.MediaPlayer2.vlc, ….vlc.instanceNNNN): their appearance, the
// changes they announce and their departure. Position is read once at each
// change and worked out between changes from the status and the rate, as
// MPRIS intends; nothing polls.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "playback_tracker.h"

class MprisTracker : public PlaybackTracker {
    Q_OBJECT
public:
    explicit MprisTracker(QDBusConnection bus, QObject* parent = nullptr);

    bool seek(const QString& player, std::int64_t at_ms) override;

    // How many players are followed.
    std::size_t players() const { return players_.size(); }
    // No question to the bus waits for its answer.
    bool settled() const { return asked_ == 0; }
    const QDBusConnection& bus() const { return bus_; }

    // The handlers of the bus's messages, by the sender's unique name (the
    // benchmarks hand them messages directly).
    void handle_properties(const QString& sender, const QList<QVariant>& args);
    void handle_seeked(const QString& sender, const QList<QVariant>& args);
    void handle_owner(const QString& name, const QString& old_owner, const QString& new_owner);
    // A player taken as it is now, without asking the bus (benchmarks).
    void adopt_for_testing(const QString& name, const QString& owner, const QVariantMap& properties);

private slots:
    void on_properties(const QDBusMessage& m);
    void on_seeked(const QDBusMessage& m);
    void on_owner_changed(const QDBusMessage& m);

private:
    using Clock = std::chrono::steady_clock;
    enum class Status { stopped, playing, paused };
    struct Player {
        QString name;
        QString trackid;
        std::string path;         // empty: no file, or no URL we can read
        std::int64_t length = 0;  // µs; 0: not known
        Status status = Status::stopped;
        double rate = 1.0;
        // Where the file stood at anchor_time; moved on from there while playing.
        std::int64_t anchor = 0;
        Clock::time_point anchor_time{};
        bool anchored = false;
        bool shown = false;       // `showing` said for this file
        bool save_waits = false;  // a pause is saved once Position is read
        bool stop_waits = false;  // a stop, once the reading on its way is in
        int reads = 0;            // readings of Position on their way
        std::uint64_t generation = 0;
    };

    void follow(const QString& name, const QString& owner);
    void read_all(const QString& owner);
    void take_properties(Player& p, const QString& owner, const QVariantMap& changed);
    // False, and nothing taken, for metadata that is not what MPRIS says.
    bool take_metadata(Player& p, const QVariant& value);
    void read_position(const QString& owner);
    void position_read(const QString& owner, std::uint64_t generation, const QDBusMessage& reply);
    std::int64_t now_at(const Player& p) const;
    void anchor_at(Player& p, std::int64_t at);
    void save_point(const Player& p);
    void say_showing(Player& p);

    // Calls to the bus are all made here, and counted until answered.
    void ask(const QDBusMessage& call, std::function<void(const QDBusMessage&)> answered);

    QDBusConnection bus_;
    int asked_ = 0;
    std::unordered_map<QString, Player> players_;  // by unique name
};
