/*
 * Pairs files launched from here with the files the tracker reports, and turns each stop into a
 * saved position, a dropped one or a recorded play. A launch waits in launches_ until a player
 * shows its file, then becomes that player's entry in plays_; later stops update the entry, and
 * the player's departure turns it into a closing message. Launches and plays are matched by
 * state::norm key, not by the path as spelled. Without a tracker nothing is connected and launches
 * are ignored.
 */
#include "player_follower.h"

#include <QTimer>
#include <algorithm>

#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "positions.h"
#include "state.h"

namespace {

// Launches no player has shown after this many are forgotten, oldest first.
constexpr std::size_t MAX_LAUNCHES = 8;
// A position under this is no position.
constexpr qint64 MIN_POSITION_MS = 1000;

QString name_of(const std::string& path) { return to_qstring(paths::basename(path, paths::native)); }

}  // namespace

PlayerFollower::PlayerFollower(LibrarySession& session, std::unique_ptr<PlaybackTracker> tracker,
                               QObject* parent)
    : QObject(parent), session_(session), tracker_(std::move(tracker)) {
    if (!tracker_) return;
    // The unique_ptr alone owns the tracker; a QObject parent would delete it a second time.
    tracker_->setParent(nullptr);
    PlaybackTracker* t = tracker_.get();
    connect(t, &PlaybackTracker::showing, this, [this](const QString& player, const std::string& path) {
        guarded([&] { on_showing(player, path); });
    });
    connect(t, &PlaybackTracker::stopped_at, this,
            [this](const QString& player, const std::string& path, qint64 at, qint64 length, bool ended) {
                guarded([&] { on_stopped_at(player, path, at, length, ended); });
            });
    connect(t, &PlaybackTracker::left, this,
            [this](const QString& player) { guarded([&] { on_left(player); }); });
}

PlayerFollower::~PlayerFollower() {
    // Cut by hand because QObject drops connections only after our members are gone: a signal sent
    // while the tracker is destroyed would reach maps that no longer exist.
    if (tracker_) tracker_->disconnect(this);
}

void PlayerFollower::launched(const std::string& path, std::optional<std::int64_t> resume_at_ms) {
    if (!tracker_) return;
    const std::string key = state::norm(path);
    // A later launch of the same file replaces an earlier one still waiting.
    const auto same =
        std::find_if(launches_.begin(), launches_.end(), [&](const Launch& l) { return l.key == key; });
    if (same != launches_.end()) {
        delete same->timer;
        launches_.erase(same);
    }
    // With eight waiting, the oldest goes with its timer before the ninth is added; no
    // resume_gave_up is sent for it.
    if (launches_.size() >= MAX_LAUNCHES) {
        delete launches_.front().timer;
        launches_.erase(launches_.begin());
    }
    Launch l{key, path, resume_at_ms, nullptr};
    if (resume_at_ms) {
        l.timer = new QTimer(this);
        l.timer->setSingleShot(true);
        // The timer holds the key and looks the launch up again, since adding or erasing others
        // moves the entries of the vector.
        connect(l.timer, &QTimer::timeout, this, [this, key] {
            guarded([&] {
                const auto it = std::find_if(launches_.begin(), launches_.end(),
                                             [&](const Launch& x) { return x.key == key; });
                if (it == launches_.end() || !it->resume_at) return;
                // Only the resume is given up. The launch stays in the list, so a player that
                // shows the file later still makes it our play, but is not sent anywhere.
                it->resume_at.reset();
                // We are inside this timer's own signal, so it may not be deleted until control is
                // back in the event loop.
                it->timer->deleteLater();
                it->timer = nullptr;
                emit resume_gave_up(it->path);
            });
        });
        l.timer->start(resume_wait_ms_);
    }
    launches_.push_back(std::move(l));
}

void PlayerFollower::on_showing(const QString& player, const std::string& path) {
    const std::string key = state::norm(path);
    const auto it =
        std::find_if(launches_.begin(), launches_.end(), [&](const Launch& l) { return l.key == key; });
    if (it == launches_.end()) return;
    if (it->resume_at) tracker_->seek(player, *it->resume_at);
    delete it->timer;
    // Takes the place of the player's previous play, if it had one, without a play_ended for that
    // one.
    plays_[player] = Play{key, it->path, std::nullopt, false};
    launches_.erase(it);
}

void PlayerFollower::on_stopped_at(const QString& player, const std::string& path, qint64 at_ms,
                                   qint64 length_ms, bool ended) {
    const positions::Position p{at_ms, length_ms};
    if (!positions::valid(p) || !session_.in_library(path)) return;
    const auto ours = plays_.find(player);
    const bool our_file = ours != plays_.end() && ours->second.key == state::norm(path);
    if (ended || positions::played_to_end(p)) {
        session_.drop_position(path);
        // A play of ours was recorded when it was launched.
        if (our_file) {
            ours->second.finished = true;
        } else if (std::string& last = recorded_[player]; last != state::norm(path)) {
            // Noted per player, so an end told twice counts once: ends of A, A, B, A record three
            // plays.
            last = state::norm(path);
            session_.record_play(path);
        }
        return;
    }
    // VLC tells a seek to about 0.4 s as a file starts: so near the start is
    // no place to come back to, and leaves a point kept before as it was.
    if (at_ms < MIN_POSITION_MS) return;
    session_.set_position(path, p);
    if (our_file) {
        ours->second.stopped_at = at_ms;
        // Watching on after the end makes the play unfinished again, so the last words give the
        // new stopping place.
        ours->second.finished = false;
    }
}

void PlayerFollower::on_left(const QString& player) {
    recorded_.erase(player);
    const auto it = plays_.find(player);
    if (it == plays_.end()) return;
    // Copied and erased first, so plays_ no longer holds the play when play_ended is heard. A play
    // with neither an end nor a stop noted leaves without a message.
    const Play play = it->second;
    plays_.erase(it);
    if (play.finished)
        emit play_ended(play.path, QStringLiteral("Finished ") + name_of(play.path));
    else if (play.stopped_at)
        emit play_ended(play.path, QStringLiteral("Stopped ") + name_of(play.path) + QStringLiteral(" at ") +
                                       QString::fromStdString(positions::clock_text(*play.stopped_at)));
}
