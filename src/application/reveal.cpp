// Revealing a path: list and open every folder from its library root down to
// it, then select it. The path comes from the stored lists, not from the
// tree, so the tree may not hold it yet.
#include "app.h"
#include "library_view.h"
#include "paths.h"
#include "search_bar.h"

void MediaPlayerApp::_reveal(const std::string& path) {
    if (search_bar_->_searching()) {
        search_bar_->set_searching(false);
        // Emptying the field restarts the search timer; when it fires it finds
        // an empty query outside search mode and does nothing.
        search_bar_->_clear_search();
        _end_search();
    }
    _recheck_missing_roots();  // a drive plugged in since is revealed into
    const LibraryView::Revealed revealed = tree_->reveal(path);
    if (revealed == LibraryView::Revealed::outside) {
        _set_status(QStringLiteral("That file's folder isn't in your library — use “Add Folder…”"));
        return;
    }
    if (revealed == LibraryView::Revealed::not_connected) {
        const std::string root = tree_->selected_root().value_or(std::string());
        const std::string shown = tree_->tree_model().node_path(root).value_or(root);
        _set_status(QStringLiteral("Library folder not connected: ") + to_qstring(shown));
        return;
    }
    _set_status(QStringLiteral("Revealed ") + to_qstring(paths::basename(path, paths::native)));
}
