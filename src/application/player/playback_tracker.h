// What a media player tells of the file it plays, behind one small
// interface: MPRIS on the session bus where VLC speaks it (Linux, the
// BSDs); another source (VLC's HTTP interface, say) could stand beside it.
#pragma once

#include <QObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

class PlaybackTracker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Sends the player to at_ms in the file it shows; false when it shows none.
    virtual bool seek(const QString& player, std::int64_t at_ms) = 0;

signals:
    // A player shows a file, playing or paused, its length known.
    void showing(const QString& player, const std::string& path);
    // Where the viewer stopped in a file: at a pause, a stop, a seek, a move
    // to another file, or the player leaving. ended: the player reached the
    // file's end.
    void stopped_at(const QString& player, const std::string& path, qint64 at_ms, qint64 length_ms,
                    bool ended);
    // The player has gone (it quit or crashed).
    void left(const QString& player);
};

// The tracker of this system, or none where players tell nothing.
std::unique_ptr<PlaybackTracker> make_playback_tracker();
