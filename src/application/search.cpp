// Folder search: the walk of every library root for the query the search
// bar settled on, shown in place of the tree's top level.
#include "app.h"
#include "library_view.h"

void MediaPlayerApp::_run_search(const QString& query) {
    const std::vector<std::string> matches = library::find_folders(state_store_.roots, query.toStdString());
    tree_->_show_search_results(matches, query);
}
