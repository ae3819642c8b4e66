// Follows what the player does with the library's files: where the viewer
// stopped goes to the session (dropped once an episode is played to the
// end, and a play started without us recorded then), a resumed play is sent
// to its position once the player shows the file, and the end of a play we
// started is told in the status bar.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "playback_tracker.h"

class LibrarySession;
class QTimer;

class PlayerFollower : public QObject {
    Q_OBJECT
public:
    // How long a resumed play waits for its player to show the file.
    static constexpr int RESUME_WAIT_MS = 10000;

    // tracker may be null (a system without one): then nothing is followed.
    PlayerFollower(LibrarySession& session, std::unique_ptr<PlaybackTracker> tracker,
                   QObject* parent = nullptr);
    ~PlayerFollower() override;

    bool active() const { return tracker_ != nullptr; }
    void set_resume_wait_for_testing(int ms) { resume_wait_ms_ = ms; }
    PlaybackTracker* tracker() const { return tracker_.get(); }

    // We launched the player on path; with resume_at_ms, it is sent there once it shows the file.
    void launched(const std::string& path, std::optional<std::int64_t> resume_at_ms = std::nullopt);

signals:
    // The player of a play we started has gone: what the status says now.
    void play_ended(const std::string& path, const QString& text);
    // A resumed play whose player did not show the file in time stands as a plain play.
    void resume_gave_up(const std::string& path);

private:
    void on_showing(const QString& player, const std::string& path);
    void on_stopped_at(const QString& player, const std::string& path, qint64 at_ms, qint64 length_ms,
                       bool ended);
    void on_left(const QString& player);

    struct Launch {
        std::string key;
        std::string path;
        std::optional<std::int64_t> resume_at;
        QTimer* timer = nullptr;  // while a resume waits
    };
    struct Play {
        std::string key;
        std::string path;
        std::optional<std::int64_t> stopped_at;  // ms
        bool finished = false;
    };

    LibrarySession& session_;
    std::unique_ptr<PlaybackTracker> tracker_;
    int resume_wait_ms_ = RESUME_WAIT_MS;
    std::vector<Launch> launches_;             // not yet shown by a player, oldest first
    std::unordered_map<QString, Play> plays_;  // ours, by player
    // The file each player last played to its end without us, recorded once.
    std::unordered_map<QString, std::string> recorded_;
};
