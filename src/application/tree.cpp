// The library roots: the stored folders shown at the top of the tree, added
// and removed by the user.
#include <QEvent>
#include <algorithm>

#include "app.h"
#include "guarded.h"
#include "library_view.h"
#include "paths.h"
#include "recent_panel.h"
#include "search_bar.h"

void MediaPlayerApp::_load_saved_roots() {
    // A folder on a drive that is not connected stays in the library, and in
    // the state file as it was: its row says so until the folder appears.
    missing_roots_.clear();
    for (const std::string& r : state_store_.roots()) {
        if (library::is_existing_dir(r)) {
            tree_->_insert_root(r);
        } else {
            tree_->insert_missing_root(r);
            missing_roots_.push_back(r);
        }
    }
    _watch_missing_parents();
}

void MediaPlayerApp::_recheck_missing_roots() {
    // One stat per missing folder; the rows of those that appeared become
    // normal in place (in search mode the next rebuild shows them).
    const auto appeared = [this](const std::string& r) {
        if (!library::is_existing_dir(r)) return false;
        tree_->connect_root(r);
        if (watcher_) _watch(r);
        return true;
    };
    // The nearest parent moves down as the folders above appear; a folder
    // made before its parent's new watch is caught by the pass after it.
    for (int pass = 0; pass < 256; ++pass) {
        const std::size_t before = missing_roots_.size();
        missing_roots_.erase(std::remove_if(missing_roots_.begin(), missing_roots_.end(), appeared),
                             missing_roots_.end());
        const std::unordered_set<std::string> watched_before = missing_parents_;
        if (!watcher_) break;
        _watch_missing_parents();
        if (missing_roots_.size() == before && missing_parents_ == watched_before) break;
    }
}

std::vector<std::string> MediaPlayerApp::missing_root_parents() const {
    std::vector<std::string> parents;
    for (const std::string& r : missing_roots_) {
        std::string up = paths::dirname(r, paths::native);
        std::string below = r;
        // A drive root that is not there has no parent at all.
        while (!up.empty() && up != below && !library::is_existing_dir(up)) {
            below = up;
            up = paths::dirname(up, paths::native);
        }
        if (up.empty() || up == below) continue;
        if (std::find(parents.begin(), parents.end(), up) == parents.end()) parents.push_back(up);
    }
    return parents;
}

bool MediaPlayerApp::event(QEvent* e) {
    // Back from elsewhere, perhaps with a drive plugged in meanwhile, or
    // with changes the folder watcher could not tell.
    if (e->type() == QEvent::WindowActivate) {
        if (!missing_roots_.empty()) guarded([&] { _recheck_missing_roots(); });
        if (watcher_) guarded([&] { _check_uncovered(); });
    }
    return QMainWindow::event(e);
}

void MediaPlayerApp::_rebuild_tree() {
    tree_->clear_rows();
    _load_saved_roots();
    _set_status(QStringLiteral("Ready"));
}

void MediaPlayerApp::_refresh_library() {
    // Whatever the watcher could not tell is read again too.
    folder_icons.recheck_all();
    // In search mode the search runs again over the folders as they are now.
    if (search_bar_->_searching()) {
        _recheck_missing_roots();
        search_bar_->_do_search();
        return;
    }
    const LibraryView::OpenState kept = tree_->open_state();
    _rebuild_tree();
    tree_->restore(kept, true);
    recent_panel_->_refresh_folders();
}

void MediaPlayerApp::_add_folder() {
    const std::string folder =
        dialogs->choose_directory(this, QStringLiteral("Add a folder to your library"));
    if (folder.empty()) return;
    if (!state_store_.add_root(folder)) {
        // The chosen folder exists: if it is a root shown as not connected, it is now.
        _recheck_missing_roots();
        _set_status(QStringLiteral("Folder is already in your library"));
        return;
    }
    tree_->_insert_root(folder);
    _set_status(QStringLiteral("Added ") + to_qstring(folder));
}

void MediaPlayerApp::_remove_selected_root() {
    const std::optional<std::string> root = tree_->selected_root();
    if (!root) {
        _set_status(QStringLiteral("Select a top-level folder to remove"));
        return;
    }
    _remove_root(*root);
}

void MediaPlayerApp::_remove_root(const std::string& iid) {
    if (const std::optional<std::string> path = tree_->tree_model().node_path(iid)) {
        state_store_.remove_root(*path);
        const std::string key = state::norm(*path);
        missing_roots_.erase(std::remove_if(missing_roots_.begin(), missing_roots_.end(),
                                            [&](const std::string& r) { return state::norm(r) == key; }),
                             missing_roots_.end());
    }
    tree_->_forget_subtree(iid);
    _set_status(QStringLiteral("Removed folder from library"));
}
