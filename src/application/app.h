// The main window. It keeps the state store, the dialogs, the status bar and
// the theme, holds the components that own the widgets (top bar, search bar,
// library tree, Recently Watched panel), and runs the handlers that reach
// across them: playing, marking, watching, revealing, the library roots.
//
// Where each operation lives:
//   MediaPlayerApp  start-up, _set_status, _show_info, _set_app_icon,
//                   _rebuild_tree, _load_saved_roots, _add_folder,
//                   _remove_selected_root, _remove_root,
//                   _recheck_missing_roots, _reveal, _play,
//                   _play_path, _next_in_dir, _play_next, _set_watched,
//                   _set_watching, _mark_subtree, _bulk_watched,
//                   _set_watched_silent, _clear_active_tab, _apply_theme,
//                   _toggle_theme
//   TopBar          _load_logo, _on_logo_click, _load_egg, _show_egg, _hide_egg
//   Paned           _init_sash_once
//   SearchBar       _on_search_changed, _clear_search, _do_search
//   LibraryView     _insert_root, _add_dummy, _on_open, _populate,
//                   _forget_subtree, _folder_icon, _refresh_icon,
//                   _refresh_folder_icon, _refresh_ancestors,
//                   _show_search_results, _on_tree_double_click,
//                   _on_tree_right_click
//   RecentPanel     _make_scroll_area, _wheelbind, _on_tab_changed,
//                   _refresh_recent, _refresh_episodes, _refresh_folders
//   library::       folder kinds and status, labels, the folder search
#pragma once

#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QString>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dialogs.h"
#include "folder_icons.h"
#include "folder_watcher.h"
#include "library.h"
#include "library_model.h"
#include "library_view.h"
#include "state.h"
#include "theme.h"

class Paned;
class QHBoxLayout;
class QLabel;
class QSocketNotifier;
class QTimer;
class RecentPanel;
class SearchBar;
class TopBar;

inline constexpr const char* APP_VERSION = "1.0.0";

class MediaPlayerApp : public QMainWindow {
    Q_OBJECT
public:
    explicit MediaPlayerApp(std::unique_ptr<Dialogs> dialogs = std::make_unique<QtDialogs>());
    ~MediaPlayerApp() override;

    // Lets the folder-status refreshes of one handler share their walks, for
    // as long as it lives.
    class StatusMemoScope : public FolderIcons::Scope {
    public:
        explicit StatusMemoScope(MediaPlayerApp& app) : FolderIcons::Scope(app.folder_icons) {}
    };

    // The components, and what the window keeps.
    TopBar& top_bar() const { return *_topbar; }
    Paned& paned() const { return *paned_; }
    SearchBar& search_bar() const { return *search_bar_; }
    LibraryView& tree() const { return *tree_; }
    RecentPanel& recent_panel() const { return *recent_panel_; }
    QLabel& status_label() const { return *status_label_; }
    state::AppState& state_store() { return state_store_; }
    // Status icons and folder counts, kept between handlers.
    FolderIcons& icons() { return folder_icons; }
    // The palette applied last; none before the first.
    const theme::Palette* colors() const { return colors_; }
    const QImage& icon_watched() const { return icon_watched_; }
    const QImage& icon_unwatched() const { return icon_unwatched_; }
    const QImage& icon_watching() const { return icon_watching_; }
    // "light"/"dark" to the rounded button element of that theme; empty when
    // buttons are flat.
    const std::map<std::string, std::string>& round_elems() const { return _round_elems; }
    const QIcon& icon_img() const { return _icon_img; }

    // --- window
    void _set_status(const QString& text);
    void _show_info();
    void _set_app_icon();

    // --- library roots
    void _rebuild_tree();
    // F5: the tree read again from the disk, listed and opened as it was,
    // the selection kept where it still exists.
    void _refresh_library();
    void _load_saved_roots();
    void _add_folder();
    void _remove_selected_root();
    void _remove_root(const std::string& iid);
    // Stored library folders not there at the last rebuild: a folder that has
    // appeared since becomes a normal root row. Cheap, and silent.
    void _recheck_missing_roots();
    // The nearest existing folder above each of those, once each: where a
    // watch sees them appear.
    std::vector<std::string> missing_root_parents() const;

    // --- reveal
    void _reveal(const std::string& path);

    // --- playing
    void _play(const std::string& iid);
    bool _play_path(const std::string& path);
    std::optional<std::string> _next_in_dir(const std::string& path, library::DirCache* cache = nullptr);
    void _play_next(const std::string& path);

    // --- marking
    void _set_watched(const std::string& iid, bool watched);
    void _set_watching(const std::string& iid, bool watching);
    void _mark_subtree(const std::string& folder_iid, bool watched);
    void _bulk_watched(const std::string& folder_iid, bool watched);
    void _set_watched_silent(const std::string& iid, bool watched);

    // --- Recently Watched
    void _clear_active_tab();

    // --- themes
    void _apply_theme();
    void _toggle_theme();

    // --- the disk
    // One folder's own entries changed on the disk: its counts are dropped,
    // its listing in the tree (if any) is brought up to date, the icons of
    // its row and the rows above it are refreshed, and so is the Shows &
    // Seasons tab.
    void _on_folder_changed(const std::string& folder);
    // Watches a folder for as long as the window lives; its changes come to
    // _on_folder_changed. False when it is not covered (its stamp is
    // checked instead, when the window is activated and on F5).
    bool watch_folder(const std::string& path);
    library::FolderWatcher& folder_watcher() const { return *watcher_; }
    // How long changes are gathered before folders are listed again (and so
    // the shortest time between two relistings of one folder).
    void set_relist_interval(int ms) { relist_interval_ms_ = ms; }
    // No event waits to be read and no change to be handled.
    bool watch_settled() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _build_ui();
    // Parts of _build_ui: "Add Folder…" and "Remove", the handlers of the
    // tree and of the panel, the status bar.
    QHBoxLayout* _build_library_toolbar(QWidget* lib);
    void _connect_tree();
    void _connect_recent_panel();
    void _build_status_bar(QWidget* central);
    // The rounded button images of both themes at dpr; false when they
    // cannot be made.
    bool make_round_buttons(double dpr);
    // The pictures made again for the density of the screen the window is now on.
    void _on_screen_changed();
    // The search the search bar asks for: the walk of every root, shown in
    // place of the tree's top level.
    void _run_search(const QString& query);
    // The tree rebuilt when the search is emptied, with the folders that were
    // open before it open again.
    void _end_search();
    // Ctrl+F, Ctrl+Q, Ctrl+W, F5.
    void _add_shortcuts();
    // Tab order and the names a screen reader speaks across the components.
    void _set_accessibility();
    // A failed save takes the place of the message of the handler that
    // saved, until that handler has returned to the event loop.
    void _on_saved(const std::optional<std::string>& error);
    void show_status(const QString& text);
    // The watcher, its notifier and the coalescing timer; the tree's folder
    // rows are watched while they exist.
    void _start_watching();
    void _watch_rows(const QModelIndex& parent, int first, int last);
    void _unwatch_rows(const QModelIndex& parent, int first, int last);
    void _unwatch_tree();
    void _let_go(const std::string& path);
    void _watch_some();
    void _watch_row(const std::string& id);
    void _before_listing(const std::string& path);
    bool _watch(const std::string& path);
    void _unwatch(const std::string& path);
    void _read_folder_events();
    void _flush_folder_changes();
    void _on_folders_changed(const std::vector<std::string>& folders, bool every_icon);
    bool _near_watching(const std::vector<std::string>& folders) const;
    // Whether a changed folder holds an episode of Recently Watched.
    bool _holds_recent(const std::vector<std::string>& folders) const;
    // What events cannot tell: listed folders that are not covered, checked
    // by their stamps.
    void _check_uncovered();
    // The nearest existing folder above each missing library folder is
    // watched, so that a drive's folder is seen as it appears.
    void _watch_missing_parents();

    std::unique_ptr<Dialogs> dialogs;
    state::AppState state_store_;
    QImage icon_watched_, icon_unwatched_, icon_watching_;
    FolderIcons folder_icons{state_store_};
    const theme::Palette* colors_ = nullptr;
    std::map<std::string, std::string> _round_elems;
    TopBar* _topbar = nullptr;  // a QFrame
    Paned* paned_ = nullptr;    // a QSplitter
    SearchBar* search_bar_ = nullptr;
    LibraryView* tree_ = nullptr;  // a QTreeView
    RecentPanel* recent_panel_ = nullptr;
    QLabel* status_label_ = nullptr;  // shows the status text
    QIcon _icon_img;
    std::optional<LibraryView::OpenState> before_search_;
    std::vector<std::string> missing_roots_;  // stored, as stored, not there at the last check
    double pictures_dpr_ = 1.0;               // the density the pictures were last made for
    bool screen_hooked_ = false;
    bool save_failed_ = false;     // the status shows a failed save; handlers wait
    bool release_posted_ = false;  // the end of that wait is queued

    std::unique_ptr<library::FolderWatcher> watcher_;
    QSocketNotifier* watch_notifier_ = nullptr;
    QTimer* relist_timer_ = nullptr;  // single-shot, armed only while changes wait
    int relist_interval_ms_ = 100;
    std::vector<std::string> pending_;  // changed folders, in the order they came
    std::unordered_set<std::string> pending_set_;
    bool pending_lost_ = false;
    std::unordered_set<std::string> known_watched_;    // kept for good
    std::unordered_set<std::string> uncovered_;        // asked for, but not covered
    std::unordered_set<std::string> missing_parents_;  // by path key
    // Rows whose subfolder rows wait for their watches, with the next row to watch.
    std::deque<std::pair<std::string, int>> watch_queue_;
    QTimer* watch_timer_ = nullptr;  // single-shot, armed only while some wait
#ifdef _WIN32
    std::map<std::string, QObject*> win_notifiers_;  // a QWinEventNotifier per watched folder
    void _sync_win_notifiers();
#endif
};
