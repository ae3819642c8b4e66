// The window's side of following the player: Resume, and the status a play
// set once its player has gone.
#include "app.h"
#include "guarded.h"
#include "library_session.h"
#include "path_text.h"
#include "paths.h"
#include "player_follower.h"
#include "positions.h"
#include "status_bar.h"

namespace {

QString name_of(const std::string& path) { return to_qstring(paths::basename(path, paths::native)); }

// Whether the status still tells of the play of path (nothing else was said since).
bool tells_play_of(const QString& shown, const std::string& path) {
    // The bar's text is padded in front, so it is trimmed before comparing.
    const QString text = shown.trimmed();
    const QString name = name_of(path);
    // For a resume only the start and the end are compared; the clock text between them may be
    // anything.
    return text == QStringLiteral("Playing ") + name + QStringLiteral(" in VLC") ||
           (text.startsWith(QStringLiteral("Resuming ") + name + QStringLiteral(" at ")) &&
            text.endsWith(QStringLiteral(" in VLC")));
}

}  // namespace

// Has to run after the status bar is made, since both handlers read it.
void MediaPlayerApp::_connect_player() {
    follower_ = new PlayerFollower(*session_, make_playback_tracker(), this);
    connect(follower_, &PlayerFollower::play_ended, this,
            [this](const std::string& path, const QString& text) {
                guarded([&] {
                    if (tells_play_of(status_bar_->text(), path)) _set_status(text);
                });
            });
    // The fallback wording is one tells_play_of also accepts, so the later play_ended can still
    // replace it.
    connect(follower_, &PlayerFollower::resume_gave_up, this, [this](const std::string& path) {
        guarded([&] {
            if (tells_play_of(status_bar_->text(), path))
                _set_status(QStringLiteral("Playing ") + name_of(path) + QStringLiteral(" in VLC"));
        });
    });
}

bool MediaPlayerApp::_resume_path(const std::string& path) {
    // Read before the launch, so that nothing the play changes in the session can alter the place
    // to resume from.
    const std::optional<positions::Position> at = session_->position(path);
    if (!_play_path(path)) return false;
    // True means the player was started, not that it resumed: without a stored position or an
    // active follower it stays a plain play.
    if (!at || !follower_->active()) return true;
    follower_->launched(path, at->at_ms);
    _set_status(QStringLiteral("Resuming ") + name_of(path) + QStringLiteral(" at ") +
                QString::fromStdString(positions::clock_text(at->at_ms)) + QStringLiteral(" in VLC"));
    return true;
}
