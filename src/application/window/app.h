// The main window: it builds the components and connects them to the
// library session and to each other. The operations a user starts are thin
// entry points here; what they change, the session announces, and each
// component refreshes itself.
#pragma once

#include <QMainWindow>
#include <QString>
#include <memory>
#include <optional>
#include <string>

#include "dialogs.h"
#include "disk_work.h"

class Appearance;
class BulkMarking;
class LibrarySession;
class LibraryView;
class Paned;
class PlayerFollower;
class QLabel;
class RecentPanel;
class SearchBar;
class StatusBar;
class TopBar;

inline constexpr const char* APP_VERSION = "1.0.0";

class MediaPlayerApp : public QMainWindow {
    Q_OBJECT
public:
    explicit MediaPlayerApp(std::unique_ptr<Dialogs> dialogs = std::make_unique<QtDialogs>());
    ~MediaPlayerApp() override;

    // The components.
    LibrarySession& session() const { return *session_; }
    Appearance& look() const { return *look_; }
    TopBar& top_bar() const { return *topbar_; }
    Paned& paned() const { return *paned_; }
    SearchBar& search_bar() const { return *search_bar_; }
    LibraryView& tree() const { return *tree_; }
    RecentPanel& recent_panel() const { return *recent_panel_; }
    BulkMarking& marking() const { return *marking_; }
    QLabel& status_label() const;
    // Follows the player over the session bus; inactive where there is none.
    PlayerFollower& player_follower() const { return *follower_; }

    // --- window
    void _set_status(const QString& text);
    void _show_info();

    // --- library roots
    void _rebuild_tree();
    // F5: the tree read again from the disk, listed and opened as it was,
    // the selection kept where it still exists.
    void _refresh_library();
    void _add_folder();
    void _remove_selected_root();
    void _remove_root(const std::string& path);

    // --- reveal
    void _reveal(const std::string& path);

    // --- playing
    bool _play_path(const std::string& path);
    void _play_next(const std::string& path);
    // Plays as _play_path does, then sends the player to where the viewer stopped.
    bool _resume_path(const std::string& path);

    // --- marking
    void _set_watched(const std::string& path, bool watched);
    void _set_watching(const std::string& path, bool watching);
    void _mark_subtree(const std::string& folder, bool watched);

    // --- Recently Watched
    void _clear_active_tab();

    // --- themes
    void _toggle_theme();

protected:
    bool event(QEvent* event) override;

private:
    void _build_ui();
    // The handlers of the components.
    void _connect();
    // The shortcuts and the tab order.
    void _connect_keys();
    // The player follower's handlers (player_actions.cpp).
    void _connect_player();

    std::unique_ptr<Dialogs> dialogs;
    LibrarySession* session_;
    Appearance* look_;
    TopBar* topbar_ = nullptr;  // a QFrame
    Paned* paned_ = nullptr;    // a QSplitter
    SearchBar* search_bar_ = nullptr;
    LibraryView* tree_ = nullptr;  // a QTreeView
    RecentPanel* recent_panel_ = nullptr;
    StatusBar* status_bar_ = nullptr;  // shows the status text
    PlayerFollower* follower_ = nullptr;
    BulkMarking* marking_ = nullptr;
    disk::Job<std::optional<std::string>> next_job_;  // a Next waiting for its folder
};
