// Playing an episode in VLC and recording it.
#include "app.h"

#include <QTreeView>

#include "paths.h"
#include "vlc_launcher.h"

bool MediaPlayerApp::_on_tree_double_click(const std::optional<int>& y) {
    const QModelIndex index = y ? tree->indexAt(QPoint(0, *y)) : tree->currentIndex();
    if (!index.isValid()) return false;
    const std::string iid = tree_model->id_of(index);
    auto t = node_type.find(iid);
    if (t == node_type.end() || t->second != "file") return false;
    _play(iid);
    return true;
}

void MediaPlayerApp::_play(const std::string& iid) {
    auto p = node_path.find(iid);
    if (p == node_path.end()) return;
    const std::string path = p->second;
    _play_path(path);
}

bool MediaPlayerApp::_play_path(const std::string& path) {
    const vlc_launcher::LaunchResult result = vlc_launcher::launch(path, state_store.vlc_path);
    if (!result.ok) {
        dialogs->show_error(this, QStringLiteral("Cannot play"), to_qstring(result.message));
        _set_status(QStringLiteral("Playback failed"));
        return false;
    }
    state_store.mark_watched(path);
    state_store.add_recent(path);
    const std::string season = paths::dirname(path, paths::native);
    if (!season.empty() && library::is_existing_dir(season)) state_store.add_watching(season);

    // The ancestor rows and the Shows & Seasons tab ask about the same folders.
    StatusMemoScope memo(*this);
    const std::string key = state::norm(path);
    if (tree_model->exists(key)) _refresh_icon(key);
    _refresh_ancestors(path);
    _refresh_recent();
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
        _set_status(QStringLiteral("No next episode after ") + to_qstring(paths::basename(path, paths::native)));
        return;
    }
    _play_path(*next);
}
