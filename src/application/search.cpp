// Folder search: the walk of every library root for the query the search
// bar settled on, shown in place of the tree's top level.
#include "app.h"
#include "library_view.h"

void MediaPlayerApp::_run_search(const QString& query) {
    // What the library looked like before the first search, for its end.
    if (!before_search_) before_search_ = tree_->open_state(false);
    const std::vector<std::string> matches = library::find_folders(state_store_.roots, query.toStdString());
    tree_->_show_search_results(matches, query);
}

void MediaPlayerApp::_end_search() {
    std::optional<LibraryView::OpenState> before = std::move(before_search_);
    before_search_.reset();
    _rebuild_tree();
    if (before) tree_->restore(*before, false);
}
