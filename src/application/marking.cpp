// Marking files and whole folders watched, and folders as being watched.
#include "app.h"
#include "library.h"
#include "library_view.h"
#include "paths.h"
#include "recent_panel.h"

namespace {

QString last_component(const std::string& path) { return to_qstring(paths::basename(path, paths::native)); }

// Real folders entered by the bulk marking in progress: each is marked once,
// under the path met first in tree order, however many folder links lead
// to it (a loop of them, or a ladder of two per level, would otherwise make
// the marking descend without end or branch at every level).
library::FolderSet bulk_visited;

}  // namespace

void MediaPlayerApp::_set_watched(const std::string& iid, bool watched) {
    const std::optional<std::string> found = tree_->tree_model().node_path(iid);
    if (!found) return;
    const std::string& path = *found;
    if (watched)
        state_store_.mark_watched(path);
    else
        state_store_.clear_watched(path);
    folder_icons.watched_changed(state::norm(path));
    StatusMemoScope memo(*this);
    tree_->_refresh_icon(iid);
    tree_->_refresh_ancestors(path);
    recent_panel_->_refresh_folders();
    _set_status((watched ? QStringLiteral("Marked watched: ") : QStringLiteral("Cleared: ")) +
                last_component(path));
}

void MediaPlayerApp::_set_watching(const std::string& iid, bool watching) {
    const std::optional<std::string> found = tree_->tree_model().node_path(iid);
    if (!found) return;
    const std::string& path = *found;
    if (watching)
        state_store_.add_watching(path);
    else
        state_store_.remove_watching(path);
    StatusMemoScope memo(*this);
    tree_->_refresh_folder_icon(iid);
    recent_panel_->_refresh_folders();
    const std::string name = paths::basename(paths::strip_trailing_separators(path), paths::native);
    _set_status((watching ? QStringLiteral("Watching: ") : QStringLiteral("Stopped watching: ")) +
                to_qstring(name));
}

void MediaPlayerApp::_mark_subtree(const std::string& folder_iid, bool watched) {
    // Folder icons are refreshed bottom-up, each walk covering the folders
    // refreshed before it; flags change through the memo meanwhile.
    StatusMemoScope memo(*this);
    bulk_visited.clear();
    _bulk_watched(folder_iid, watched);
    bulk_visited.clear();
    state_store_.save();  // once for the whole subtree
    if (const std::optional<std::string> path = tree_->tree_model().node_path(folder_iid))
        tree_->_refresh_ancestors(*path);
    recent_panel_->_refresh_folders();
}

void MediaPlayerApp::_bulk_watched(const std::string& folder_iid, bool watched) {
    const LibraryModel& model = tree_->tree_model();
    const std::optional<std::string> path = model.node_path(folder_iid);
    if (path && !bulk_visited.first_visit(*path)) return;

    tree_->_populate(folder_iid);
    for (const std::string& child : model.children(folder_iid)) {
        const std::optional<LibraryModel::Kind> kind = model.node_type(child);
        if (kind == LibraryModel::Kind::file)
            _set_watched_silent(child, watched);
        else if (kind == LibraryModel::Kind::folder)
            _bulk_watched(child, watched);
    }
    tree_->_refresh_folder_icon(folder_iid);
}

void MediaPlayerApp::_set_watched_silent(const std::string& iid, bool watched) {
    const std::optional<std::string> path = tree_->tree_model().node_path(iid);
    if (!path) return;
    const std::string key = state::norm(*path);
    if (library::StatusMemo* status_memo = folder_icons.memo())
        status_memo->set_watched(state_store_, key, watched);  // drops what the change makes stale
    else
        state_store_.set_watched_key(key, watched);
    folder_icons.watched_changed(key);
    tree_->_refresh_icon(iid);
}
