// The main window: owns every widget, the one state store, the tree
// bookkeeping and the shared status icons. Its operations are the
// application's event handlers; their implementation is split over files by
// subsystem (window.cpp, tree.cpp, folders.cpp, playback.cpp, marking.cpp,
// panel.cpp, search.cpp, reveal.cpp, appearance.cpp, about.cpp, face.cpp).
#pragma once

#include <QIcon>
#include <QImage>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "dialogs.h"
#include "library.h"
#include "library_model.h"
#include "state.h"
#include "theme.h"

class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QSplitter;
class QStyle;
class QTabWidget;
class QTimer;
class QTreeView;
class QWidget;

inline constexpr const char* APP_VERSION = "1.0.0";
// Ends the id of a folder's placeholder child; no path key contains NUL.
inline const std::string DUMMY_SUFFIX = std::string("\0dummy", 6);
inline const std::string INFO_ID = "::info::";

class MediaPlayerApp : public QMainWindow {
    Q_OBJECT
public:
    explicit MediaPlayerApp(std::unique_ptr<Dialogs> dialogs = std::make_unique<QtDialogs>());
    ~MediaPlayerApp() override;

    // Text of the Recently Watched hints.
    static const QString EPISODE_HINT;
    static const QString FOLDER_HINT;

    // Lets the folder-status refreshes of one handler share their walks, for
    // as long as it lives; opened once the handler's state changes are done.
    // An inner scope uses the outer one's memo.
    class StatusMemoScope {
    public:
        explicit StatusMemoScope(MediaPlayerApp& app) : app_(app) {
            if (app_._status_memo == nullptr) app_._status_memo = &own_;
        }
        ~StatusMemoScope() {
            if (app_._status_memo == &own_) app_._status_memo = nullptr;
        }
        StatusMemoScope(const StatusMemoScope&) = delete;
        StatusMemoScope& operator=(const StatusMemoScope&) = delete;

    private:
        MediaPlayerApp& app_;
        library::StatusMemo own_;
    };

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

    // --- window (start-up, layout, status bar, divider)
    void _build_ui();
    void _set_status(const QString& text);
    void _init_sash_once(int width);
    // Every write to the search field from code goes through here, so that
    // writing the text it already holds still reaches _on_search_changed.
    void _set_search_text(const QString& text);

    // --- about window
    void _show_info();

    // --- window icon, logo, hidden picture
    std::optional<QPixmap> _load_logo();
    void _on_logo_click();
    std::optional<QPixmap> _load_egg();
    void _show_egg();
    void _hide_egg();
    void _set_app_icon();

    // --- library tree
    void _rebuild_tree();
    void _load_saved_roots();
    void _add_folder();
    void _insert_root(const std::string& path);
    void _add_dummy(const std::string& iid);
    void _remove_selected_root();
    void _remove_root(const std::string& iid);
    void _forget_subtree(const std::string& iid);
    void _on_open(const std::string& iid);
    void _populate(const std::string& iid);

    // --- folder kinds and icons (the kinds themselves live in library::)
    LibraryModel::Icon _folder_icon(const std::string& path);
    void _refresh_icon(const std::string& iid);
    void _refresh_folder_icon(const std::string& iid);
    void _refresh_ancestors(const std::string& path);

    // --- reveal
    void _reveal(const std::string& path);

    // --- playing
    // Returns true when it consumed the event (a file row).
    bool _on_tree_double_click(const std::optional<int>& y);
    void _play(const std::string& iid);
    bool _play_path(const std::string& path);
    std::optional<std::string> _next_in_dir(const std::string& path, library::DirCache* cache = nullptr);
    void _play_next(const std::string& path);

    // --- context menu and marking
    void _on_tree_right_click(int y, const QPoint& global_pos);
    void _set_watched(const std::string& iid, bool watched);
    void _set_watching(const std::string& iid, bool watching);
    void _mark_subtree(const std::string& folder_iid, bool watched);
    void _bulk_watched(const std::string& folder_iid, bool watched);
    void _set_watched_silent(const std::string& iid, bool watched);

    // --- Recently Watched panel
    std::tuple<QWidget*, QScrollArea*, QWidget*> _make_scroll_area(QWidget* parent);
    void _wheelbind(QWidget* widget, QScrollArea* canvas);
    void _on_tab_changed(int index);
    void _refresh_recent();
    void _refresh_episodes();
    void _refresh_folders();
    void _clear_active_tab();

    // --- folder search
    void _on_search_changed();
    void _clear_search();
    void _do_search();
    void _show_search_results(const std::vector<std::string>& matches, const QString& query);

    // --- themes
    void _apply_theme();
    void _toggle_theme();
    // Names and tooltips a screen reader speaks, and the Tab order; run at
    // the end of _build_ui.
    void _set_accessibility();

    // ---- fields, in the order the constructor sets them
    std::unique_ptr<Dialogs> dialogs;
    state::AppState state_store;
    std::unordered_map<std::string, std::string> node_path;
    std::unordered_map<std::string, std::string> node_type;
    std::unordered_set<std::string> loaded;
    QImage icon_watched;
    QImage icon_unwatched;
    QImage icon_watching;
    QStyle* style = nullptr;  // Fusion, with our proxy on top
    const theme::Palette* colors = nullptr;  // the palette applied last; none before the first
    bool _searching = false;
    QTimer* _search_after = nullptr;  // single-shot, 250 ms
    int _logo_clicks = 0;
    QLabel* _egg_label = nullptr;
    std::optional<QPixmap> _egg_img;
    std::map<std::string, std::string> _round_elems;  // "light"/"dark" -> element name

    // set by _build_ui
    QFrame* _topbar = nullptr;
    std::optional<QPixmap> _logo_img;
    QLabel* _logo_label = nullptr;
    QLabel* _title_label = nullptr;
    QPushButton* info_btn = nullptr;
    QPushButton* theme_btn = nullptr;
    QSplitter* paned = nullptr;
    QPushButton* add_btn = nullptr;
    QPushButton* remove_btn = nullptr;
    QLineEdit* search_var = nullptr;  // the search field; its text is the variable
    QPushButton* search_clear_btn = nullptr;
    QTreeView* tree = nullptr;
    LibraryModel* tree_model = nullptr;
    QPushButton* clear_btn = nullptr;
    QTabWidget* recent_nb = nullptr;
    QScrollArea* ep_canvas = nullptr;
    QWidget* ep_inner = nullptr;
    QScrollArea* fold_canvas = nullptr;
    QWidget* fold_inner = nullptr;
    QLabel* hint = nullptr;
    QLabel* status_label = nullptr;  // shows the status text
    QMenu* menu = nullptr;
    QIcon _icon_img;
    bool _sash_placed = false;

    QIcon _tree_icons[3];  // watched, unwatched, watching as QIcons for the model

    // The memo of the StatusMemoScope in force; null between handlers.
    library::StatusMemo* _status_memo = nullptr;
};
