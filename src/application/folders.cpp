// Folder and file row icons, and their refresh after the state changed.
#include "app.h"

#include "paths.h"

// Folders not being watched return before folder_complete() is asked. The memo lets calls within
// one StatusMemoScope share their answers.
LibraryModel::Icon MediaPlayerApp::_folder_icon(const std::string& path) {
    if (!state_store.is_watching(path)) return LibraryModel::Icon::none;
    return library::folder_complete(path, state_store, _status_memo) ? LibraryModel::Icon::watched
                                                                     : LibraryModel::Icon::watching;
}

void MediaPlayerApp::_refresh_icon(const std::string& iid) {
    auto t = node_type.find(iid);
    // Ids that are unknown, of another type or no longer in the tree are ignored, so callers need
    // not check first.
    if (t == node_type.end() || t->second != "file" || !tree_model->exists(iid)) return;
    auto p = node_path.find(iid);
    if (p == node_path.end()) return;
    tree_model->set_icon(iid, state_store.is_watched(p->second) ? LibraryModel::Icon::watched
                                                                : LibraryModel::Icon::unwatched);
}

void MediaPlayerApp::_refresh_folder_icon(const std::string& iid) {
    auto t = node_type.find(iid);
    if (t == node_type.end() || t->second != "folder" || !tree_model->exists(iid)) return;
    auto p = node_path.find(iid);
    if (p == node_path.end()) return;
    tree_model->set_icon(iid, _folder_icon(p->second));
}

// Starts at the parent, not at path itself: for /a/b/c.mkv it visits /a/b, /a and /. Call it after
// the state has changed, since the icons are worked out from the store.
void MediaPlayerApp::_refresh_ancestors(const std::string& path) {
    // Each level's walk covers the one below it: walk each folder once.
    StatusMemoScope memo(*this);
    std::string current = paths::dirname(path, paths::native);
    std::string previous;  // nothing yet: differs from any non-empty path
    // At a root, dirname gives back the same path, which ends the climb.
    while (!current.empty() && current != previous) {
        const std::string key = state::norm(current);
        // Rows are looked up by normalised path. A level without a row is skipped, but the climb
        // goes on, as one above it may have a row.
        if (tree_model->exists(key)) _refresh_folder_icon(key);
        previous = current;
        current = paths::dirname(current, paths::native);
    }
}
