// Clear on the Recently Watched panel: after a question, the list of the tab
// shown is emptied, and what showed it follows.
#include <QTabWidget>

#include "app.h"
#include "library_view.h"
#include "recent_panel.h"

void MediaPlayerApp::_clear_active_tab() {
    if (recent_panel_->recent_nb()->currentIndex() == 0) {
        if (state_store_.recent().empty()) {
            _set_status(QStringLiteral("Nothing to clear"));
            return;
        }
        if (!dialogs->ask_yes_no(
                this, QStringLiteral("Clear recently watched"),
                QStringLiteral("Clear the entire Recently Watched list?\n\nThis can't be undone.")))
            return;
        state_store_.clear_recent();
        recent_panel_->_refresh_episodes();
        _set_status(QStringLiteral("Cleared recently watched"));
        return;
    }

    if (state_store_.watching().empty()) {
        _set_status(QStringLiteral("Nothing to clear"));
        return;
    }
    if (!dialogs->ask_yes_no(
            this, QStringLiteral("Clear shows & seasons"),
            QStringLiteral("Clear all shows and seasons marked as watching?\n\nThis can't be undone.")))
        return;
    state_store_.clear_watching();
    // Every folder row, library or search result, loses its icon.
    tree_->refresh_all_folder_icons();
    recent_panel_->_refresh_folders();
    _set_status(QStringLiteral("Cleared shows & seasons"));
}
