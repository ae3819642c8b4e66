// The library tree: the view, its model, its context menu and its own input
// (double-click and Return play a file, the right button and the Menu key
// open the menu). It lists folders lazily, one level per expansion, and asks
// the window through signals to do what reaches beyond the tree.
#pragma once

#include <QTreeView>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "folder_watcher.h"
#include "library_model.h"

class FolderIcons;
class QMenu;
namespace state {
class AppState;
}

class LibraryView : public QTreeView {
    Q_OBJECT
public:
    LibraryView(const state::AppState& store, FolderIcons& icons, QWidget* parent);
    ~LibraryView() override;

    LibraryModel& tree_model() const { return *model_; }
    // The pop-up menu of the rows, made when it is first needed.
    QMenu* menu();

    // Listing
    void _insert_root(const std::string& path);
    // A stored library folder that is not there now: a top-level row that
    // says so, in its place among the roots, until it appears.
    void insert_missing_root(const std::string& path);
    // The missing row of path, if the tree shows one, made a normal root row
    // in place; false when there was none.
    bool connect_root(const std::string& path);
    void _add_dummy(const std::string& iid);
    void _on_open(const std::string& iid);
    void _populate(const std::string& iid);
    // Lists a listed folder again: new entries go to their sorted place,
    // rows of entries gone leave with everything below them, the others
    // stay as they are. False when the row is no listed folder.
    bool relist(const std::string& iid);
    // A folder row's entries changed on the disk: lists it again if it is
    // listed, and its parent when it is gone.
    void follow(const std::string& iid);
    // The paths of the listed folders whose stamp differs from the one taken
    // when they were listed, and of the unlisted ones that are gone; with
    // uncovered_only, only among those the coverage does not cover.
    std::vector<std::string> changed_folders(bool uncovered_only,
                                             const library::WatchCoverage& coverage) const;
    // Told the path of each folder just before it is first read.
    std::function<void(const std::string& path)> on_listing;
    // Told the id of each folder as it is listed again.
    std::function<void(const std::string& iid)> on_relisted;
    // Takes the item with everything beneath it out of the tree; its facts go with it.
    void _forget_subtree(const std::string& iid);
    // Every row gone, search results or library alike.
    void clear_rows();
    // The top-level row above the selection (the selected row itself at the
    // top level); none when nothing is selected.
    std::optional<std::string> selected_root() const;

    // Which folders are listed and open, and the selected row: what a
    // rebuild of the tree brings back, as far as the rows still exist.
    struct OpenState {
        std::vector<std::string> listed;  // in tree order, parents first
        std::vector<std::string> open;
        std::optional<std::string> selected;
    };
    // Without every_listed, only the folders that are open and those above them.
    OpenState open_state(bool every_listed = true) const;
    // Lists again every folder of the state, opens the open ones and, when
    // asked, selects the selected row; rows no longer there are passed over.
    void restore(const OpenState& state, bool with_selection);

    // Icons
    LibraryModel::Icon _folder_icon(const std::string& path);
    void _refresh_icon(const std::string& iid);
    void _refresh_folder_icon(const std::string& iid);
    void _refresh_ancestors(const std::string& path);
    void refresh_all_folder_icons();

    // The folder search's results, or its info row, in place of the top level.
    void _show_search_results(const std::vector<std::string>& matches, const QString& query);
    enum class Revealed { shown, outside, not_connected };
    // Lists and opens every folder from the first root that contains path
    // down to it, then selects and shows the deepest row reached. When that
    // root is not connected, its row is selected instead.
    Revealed reveal(const std::string& path);

    // Input on the rows; y is a position in the viewport. True when the
    // double-click was a file's, which it plays.
    bool _on_tree_double_click(const std::optional<int>& y);
    void _on_tree_right_click(int y, const QPoint& global_pos);
    // The menu of the focused row, shown at that row (the Menu key, Shift+F10).
    void menu_of_current();

signals:
    void status(const QString& text);
    void play_requested(const std::string& iid);
    void play_next_requested(const std::string& path);
    void watched_requested(const std::string& iid, bool watched);
    void watching_requested(const std::string& iid, bool watching);
    void remove_requested(const std::string& iid);
    void mark_all_requested(const std::string& iid, bool watched);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // An entry of a listing: its name, and whether it is a video file.
    struct Entry {
        const std::string* name;
        bool file;
    };
    LibraryModel::Batch rows_of(const std::string& iid, const std::string& path,
                                const std::vector<Entry>& entries) const;
    void merge_rows(const std::string& iid, const std::string& path, const library::FolderListing& listing);

    const state::AppState& store_;
    FolderIcons& icons_;
    LibraryModel* model_;
    QMenu* menu_ = nullptr;
    // Each listed folder's stamp when it was listed: none when it could not be tested.
    std::unordered_map<std::string, std::optional<library::FolderStamp>> stamps_;
};
