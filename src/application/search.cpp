// Folder search: the walk of every library root for the query the search
// bar settled on, shown in place of the tree's top level.
#include "app.h"
#include "library_view.h"

void MediaPlayerApp::_run_search(const QString& query) {
    // What the library looked like before the first search, for its end.
    if (!before_search_) before_search_ = tree_->open_state(false);
    std::string stopped;
    const std::vector<std::string> matches =
        library::find_folders(state_store_.roots(), query.toStdString(), 300, &stopped);
    tree_->_show_search_results(matches, query);
    // A walk cut short by the system says so rather than passing for complete.
    if (!stopped.empty()) _set_status(QStringLiteral("Search stopped early: ") + to_qstring(stopped));
}

void MediaPlayerApp::_end_search() {
    std::optional<LibraryView::OpenState> before = std::move(before_search_);
    before_search_.reset();
    _rebuild_tree();
    if (before) tree_->restore(*before, false);
}
