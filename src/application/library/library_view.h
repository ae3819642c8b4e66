// The library tree: the view of its model, its context menu and its own
// input (double-click and Return play a file, the right button and the Menu
// key open the menu). Folders are listed lazily, one level per expansion;
// what reaches beyond the tree it asks of the window through signals.
#pragma once

#include <QTreeView>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk_work.h"
#include "library.h"
#include "library_model.h"

class LibrarySession;
class QMenu;
class QTimer;

class LibraryView : public QTreeView {
    Q_OBJECT
public:
    // What an empty library says in the tree's place.
    static const QString EMPTY_HINT;

    LibraryView(LibrarySession& session, QWidget* parent);
    ~LibraryView() override;

    LibraryModel& tree_model() const { return *model_; }
    // The pop-up menu of the rows, made when it is first needed.
    QMenu* menu();

    // Listing: a folder row opened is listed once.
    void _on_open(const std::string& iid);
    void _populate(const std::string& iid);
    // The library roots as stored, after every row is gone.
    void rebuild();
    // The path of the top-level row above the selection (the selected row
    // itself at the top level); none when nothing is selected.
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

    // The folder search: the walk of every library root for the query, its
    // results (or its info row) in place of the top level. The library as it
    // was comes back at the end, with the folders open before it open again.
    // The walk runs off the GUI thread: past the budget the status counts the
    // folders looked at until the results come; a new search, the end of
    // the search or a change of the field cancels one under way.
    void _show_search_results(const std::vector<std::string>& matches, const QString& query);
    void search(const QString& query);
    void end_search();
    void cancel_search();
    // Whether a search is under way past the budget.
    bool search_pending() const { return search_job_.pending(); }
    enum class Revealed { shown, outside, not_connected, under_way };
    // Lists and opens every folder from the first root that contains path
    // down to it, then selects and shows the deepest row reached. When that
    // root is not connected, its row is selected instead, and its path given.
    // A listing on the way that comes past the budget leaves it under way:
    // it goes on when the listing comes, and says "Revealed {name}" in the
    // status bar when the row is selected. Another reveal, a search, a rebuild or the user's own
    // input in the tree drops one under way.
    Revealed reveal(const std::string& path, std::string* not_connected = nullptr);

    // Input on the rows; y is a position in the viewport. True when the
    // double-click was a file's, which it plays.
    bool _on_tree_double_click(const std::optional<int>& y);
    void _on_tree_right_click(int y, const QPoint& global_pos);
    // The menu of the focused row, shown at that row (the Menu key, Shift+F10).
    void menu_of_current();
    // Whether the tree shows the empty library's hint now.
    bool shows_empty_hint() const;

signals:
    void status(const QString& text);
    void play_requested(const std::string& path);
    void resume_requested(const std::string& path);
    void play_next_requested(const std::string& path);
    void watched_requested(const std::string& path, bool watched);
    void watching_requested(const std::string& path, bool watching);
    void remove_requested(const std::string& path);
    void mark_all_requested(const std::string& path, bool watched);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    LibrarySession& session_;
    LibraryModel* model_;
    QMenu* menu_ = nullptr;
    // Whether the folder of the open menu holds episodes or seasons, while
    // the disk has not answered.
    disk::Job<bool> menu_job_;
    std::optional<OpenState> before_search_;
    void search_done(const library::FolderSearch& result, const QString& query);
    void show_search_progress();
    disk::Job<library::FolderSearch> search_job_;
    std::shared_ptr<std::atomic<std::size_t>> searched_;  // folders the search under way has looked at
    QTimer* search_progress_ = nullptr;

    // A reveal on its way down: the path's parts below the root, how many
    // are passed, the folder whose listing it waits for and the row to select.
    struct Reveal {
        std::string path, at, waiting, select;
        std::vector<std::string> parts;
        std::size_t next = 0;
    };
    // Opens the folders of the reveal down to its end (true) or to a folder
    // whose listing has not come yet.
    bool go_down();
    std::optional<Reveal> reveal_;
    bool going_down_ = false;
};
