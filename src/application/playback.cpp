// Playing an episode in VLC and recording it.
#include "app.h"
#include "library_view.h"
#include "paths.h"
#include "recent_panel.h"
#include "vlc_launcher.h"

// Double clicks and menus need no check of their own: an iid whose node has no path is ignored
// without a status message.
void MediaPlayerApp::_play(const std::string& iid) {
    const std::optional<std::string> path = tree_->tree_model().node_path(iid);
    if (!path) return;
    _play_path(*path);
}

// Returns true once VLC was launched and the episode recorded. A failed launch returns before any
// state changes, so the file stays unwatched and out of the recent list.
bool MediaPlayerApp::_play_path(const std::string& path) {
    const vlc_launcher::LaunchResult result = vlc_launcher::launch(path, state_store_.vlc_path());
    if (!result.ok) {
        dialogs->show_error(this, QStringLiteral("Cannot play"), to_qstring(result.message));
        _set_status(QStringLiteral("Playback failed"));
        return false;
    }
    state_store_.mark_watched(path);
    // Told under the normalised key, and before the icons below are refreshed, the order
    // _set_watched keeps too.
    folder_icons.watched_changed(state::norm(path));
    state_store_.add_recent(path);
    const std::string season = paths::dirname(path, paths::native);
    // A path without a folder part, or a folder that is gone, is not added to the watched shows.
    if (!season.empty() && library::is_existing_dir(season)) state_store_.add_watching(season);

    // The ancestor rows and the Shows & Seasons tab ask about the same folders.
    StatusMemoScope memo(*this);
    const std::string key = state::norm(path);
    // The played file may have no row in the tree, as the path can come from elsewhere than _play.
    if (tree_->tree_model().exists(key)) tree_->_refresh_icon(key);
    tree_->_refresh_ancestors(path);
    recent_panel_->_refresh_recent();
    _set_status(QStringLiteral("Playing ") + to_qstring(paths::basename(path, paths::native)) +
                QStringLiteral(" in VLC"));
    return true;
}

std::optional<std::string> MediaPlayerApp::_next_in_dir(const std::string& path, library::DirCache* cache) {
    return library::next_in_dir(path, cache);
}

void MediaPlayerApp::_play_next(const std::string& path) {
    const std::optional<std::string> next = _next_in_dir(path);
    if (!next) {
        _set_status(QStringLiteral("No next episode after ") +
                    to_qstring(paths::basename(path, paths::native)));
        return;
    }
    _play_path(*next);
}
