// The library roots: the stored folders shown at the top of the tree, added
// and removed by the user.
#include "app.h"
#include "library_view.h"
#include "recent_panel.h"
#include "search_bar.h"

void MediaPlayerApp::_load_saved_roots() {
    const std::vector<std::string> roots = state_store_.roots;
    for (const std::string& r : roots) {
        if (library::is_existing_dir(r)) {
            tree_->_insert_root(r);
        } else {
            state_store_.remove_root(r);
        }
    }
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
    if (const std::optional<std::string> path = tree_->tree_model().node_path(iid))
        state_store_.remove_root(*path);
    tree_->_forget_subtree(iid);
    _set_status(QStringLiteral("Removed folder from library"));
}
