// The operations a user starts: each asks what it must, has the session
// make the change, and says what happened in the status bar.
#include <QTabWidget>

#include "app.h"
#include "bulk_marking.h"
#include "library_session.h"
#include "library_view.h"
#include "path_text.h"
#include "paths.h"
#include "player_follower.h"
#include "recent_panel.h"
#include "search_bar.h"
#include "status_bar.h"
#include "vlc_launcher.h"

namespace {

QString last_component(const std::string& path) { return to_qstring(paths::basename(path, paths::native)); }

}  // namespace

void MediaPlayerApp::_set_status(const QString& text) {
    if (status_bar_) status_bar_->set_message(text);
}

// --- library roots

void MediaPlayerApp::_rebuild_tree() {
    tree_->rebuild();
    _set_status(QStringLiteral("Ready"));
}

void MediaPlayerApp::_refresh_library() {
    // Whatever the watcher could not tell is read again too.
    session_->recheck_all();
    // In search mode the search runs again over the folders as they are now.
    if (search_bar_->_searching()) {
        session_->recheck_missing_roots();
        search_bar_->_do_search();
        return;
    }
    const LibraryView::OpenState kept = tree_->open_state();
    _rebuild_tree();
    tree_->restore(kept, true);
}

void MediaPlayerApp::_add_folder() {
    const std::string folder =
        dialogs->choose_directory(this, QStringLiteral("Add a folder to your library"));
    if (folder.empty()) return;
    if (session_->add_root(folder) == LibrarySession::AddRoot::already) {
        _set_status(QStringLiteral("Folder is already in your library"));
        return;
    }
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

void MediaPlayerApp::_remove_root(const std::string& path) {
    session_->remove_root(path);
    _set_status(QStringLiteral("Removed folder from library"));
}

// --- reveal: the path comes from the stored lists, not from the tree, so
// the tree may not hold it yet.

void MediaPlayerApp::_reveal(const std::string& path) {
    if (search_bar_->_searching()) {
        search_bar_->set_searching(false);
        // Emptying the field restarts the search timer; when it fires it finds
        // an empty query outside search mode and does nothing.
        search_bar_->_clear_search();
        tree_->end_search();
    }
    session_->recheck_missing_roots();  // a drive plugged in since is revealed into
    std::string root;
    const LibraryView::Revealed revealed = tree_->reveal(path, &root);
    if (revealed == LibraryView::Revealed::outside) {
        _set_status(QStringLiteral("That file's folder isn't in your library — use “Add Folder…”"));
        return;
    }
    if (revealed == LibraryView::Revealed::not_connected) {
        _set_status(QStringLiteral("Library folder not connected: ") + to_qstring(root));
        return;
    }
    // One under way says so itself when its row is selected.
    if (revealed == LibraryView::Revealed::shown)
        _set_status(QStringLiteral("Revealed ") + last_component(path));
}

// --- playing

bool MediaPlayerApp::_play_path(const std::string& path) {
    const vlc_launcher::LaunchResult result = vlc_launcher::launch(path, session_->store().vlc_path());
    if (!result.ok) {
        dialogs->show_error(this, QStringLiteral("Cannot play"), to_qstring(result.message));
        _set_status(QStringLiteral("Playback failed"));
        return false;
    }
    session_->record_play(path);
    follower_->launched(path);
    _set_status(QStringLiteral("Playing ") + last_component(path) + QStringLiteral(" in VLC"));
    return true;
}

void MediaPlayerApp::_play_next(const std::string& path) {
    // The latest Next asked is the one played, when its folder answers.
    next_job_.cancel();
    next_job_ = session_->next_episode(path, [this, path](const std::optional<std::string>& next) {
        if (!next) {
            _set_status(QStringLiteral("No next episode after ") + last_component(path));
            return;
        }
        _play_path(*next);
    });
}

// --- marking

void MediaPlayerApp::_set_watched(const std::string& path, bool watched) {
    session_->set_watched(path, watched);
    _set_status((watched ? QStringLiteral("Marked watched: ") : QStringLiteral("Cleared: ")) +
                last_component(path));
}

void MediaPlayerApp::_set_watching(const std::string& path, bool watching) {
    session_->set_watching(path, watching);
    const std::string name = paths::basename(paths::strip_trailing_separators(path), paths::native);
    _set_status((watching ? QStringLiteral("Watching: ") : QStringLiteral("Stopped watching: ")) +
                to_qstring(name));
}

void MediaPlayerApp::_mark_subtree(const std::string& folder, bool watched) {
    marking_->mark(folder, watched);
}

// --- Recently Watched: after a question, the list of the tab shown is emptied.

void MediaPlayerApp::_clear_active_tab() {
    const state::AppState& store = session_->store();
    if (recent_panel_->recent_nb()->currentIndex() == 0) {
        if (store.recent().empty()) {
            _set_status(QStringLiteral("Nothing to clear"));
            return;
        }
        if (!dialogs->ask_yes_no(
                this, QStringLiteral("Clear recently watched"),
                QStringLiteral("Clear the entire Recently Watched list?\n\nThis can't be undone.")))
            return;
        session_->clear_recent();
        _set_status(QStringLiteral("Cleared recently watched"));
        return;
    }

    if (store.watching().empty()) {
        _set_status(QStringLiteral("Nothing to clear"));
        return;
    }
    if (!dialogs->ask_yes_no(
            this, QStringLiteral("Clear shows & seasons"),
            QStringLiteral("Clear all shows and seasons marked as watching?\n\nThis can't be undone.")))
        return;
    session_->clear_watching();
    _set_status(QStringLiteral("Cleared shows & seasons"));
}

// --- themes

void MediaPlayerApp::_toggle_theme() {
    session_->set_theme(session_->store().theme() == "dark" ? "light" : "dark");
}
