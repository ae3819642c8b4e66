// The Recently Watched pane: the header with Clear, the notebook of the
// Episodes and the Shows & Seasons tabs, and the hint below it. Each tab is
// rebuilt from the state store's lists when the session announces a change
// to them, and starts again at the top; a change on the disk only reads the
// rows again, and keeps the view where the user left it. A tab that is not
// shown is brought up to date when it is next shown (or its rows are asked
// for). Shows & Seasons makes row widgets only for the rows in view; Episodes
// keeps the row of each path still listed, moved to its new place, and asks
// its Next answers of the session's cache.
#pragma once

#include <QIcon>
#include <QString>
#include <QWidget>
#include <string>
#include <tuple>
#include <vector>

class FolderRows;
class LibrarySession;
class QKeyEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QTabWidget;
namespace theme {
struct Palette;
}

class RecentPanel : public QWidget {
    Q_OBJECT
public:
    // Text of the hints under the notebook.
    static const QString EPISODE_HINT;
    static const QString FOLDER_HINT;

    // The tabs follow the session's changes.
    RecentPanel(LibrarySession& session, const QIcon& watched, const QIcon& watching, QWidget* parent);
    ~RecentPanel() override;

    QTabWidget* recent_nb() const { return recent_nb_; }  // the notebook, a QTabWidget
    QScrollArea* ep_canvas() const { return ep_canvas_; }
    QScrollArea* fold_canvas() const { return fold_canvas_; }
    // The inner frames of the tabs, which hold the rows; a pending rebuild
    // of the tab is done first.
    QWidget* ep_inner();
    QWidget* fold_inner();
    QLabel* hint() const { return hint_; }
    QPushButton* clear_btn() const { return clear_btn_; }

    // (tab page, canvas, inner frame) of one scroll area in parent: the
    // canvas is a QScrollArea, the inner frame the QWidget it scrolls; either
    // may be given, made but not yet placed.
    std::tuple<QWidget*, QScrollArea*, QWidget*> _make_scroll_area(QWidget* parent,
                                                                   QScrollArea* area = nullptr,
                                                                   QWidget* inner = nullptr);
    // Makes the mouse wheel over widget scroll canvas: an event filter on
    // widget, where Tk would bind the wheel.
    static void _wheelbind(QWidget* widget, QScrollArea* canvas);
    void _on_tab_changed(int index);
    void _refresh_recent();
    void _refresh_episodes();
    void _refresh_folders();

    // The row images made again for the density of the screen now shown on.
    void refresh_pictures();

    // The canvases take the palette's background.
    void apply_palette(const theme::Palette& p);

    // The Episodes row the keyboard is on, -1 when there is none.
    int episode_current() const { return ep_current_; }
    void set_episode_current(int row);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab from an Episodes row goes to its Next button; from there on past
    // the list, and Shift+Tab back to the row.
    bool focusNextPrevChild(bool next) override;

signals:
    void clear_requested();
    void reveal_requested(const std::string& path);
    void play_requested(const std::string& path);
    void play_next_requested(const std::string& path);

private:
    // What a tab waits for: nothing, its rows read again after a change on
    // the disk, or a rebuild.
    enum class Refresh { none, reread, rebuild };
    void refresh_episodes(Refresh how);
    void refresh_folders(Refresh how);
    void build_episodes(Refresh how);
    // One Episodes row, not yet placed.
    struct EpisodeRow {
        std::string path;
        QWidget* row;
        QPushButton* next;
    };
    EpisodeRow make_episode_row(const std::string& path);
    void place_episode_rows(std::vector<EpisodeRow> rows);
    // Whether the Episodes rows are those of this list.
    bool lists(const std::vector<std::string>& recent) const;
    void build_folders(Refresh how);
    bool shown(int tab) const;
    void on_folders_changed(const std::vector<std::string>& folders, bool lost);
    // Whether a change in these folders can change a Shows & Seasons row, or
    // the Next button of a recent episode.
    bool near_watching(const std::vector<std::string>& folders) const;
    bool holds_recent(const std::vector<std::string>& folders) const;
    // The current row kept among the rows and its ring drawn; a screen
    // reader told when asked.
    void show_episode_current(bool announce);
    bool episode_key(QKeyEvent* event);
    bool next_key(QPushButton* next, QKeyEvent* event);
    int row_of_next(const QObject* next) const;

    LibrarySession& session_;
    QPushButton* clear_btn_ = nullptr;
    QTabWidget* recent_nb_ = nullptr;   // a QTabWidget: tab 0 Episodes, tab 1 Shows & Seasons
    QScrollArea* ep_canvas_ = nullptr;  // the "canvas" of each tab is a QScrollArea,
    QWidget* ep_inner_ = nullptr;       // its inner "frame" the QWidget it scrolls
    QScrollArea* fold_canvas_ = nullptr;
    FolderRows* fold_inner_ = nullptr;  // makes widgets only for the rows in view
    std::vector<EpisodeRow> ep_rows_;   // top to bottom; empty while the empty-state label shows
    QLabel* hint_ = nullptr;
    Refresh episodes_pending_ = Refresh::none;
    Refresh folders_pending_ = Refresh::none;
    int ep_current_ = -1;
};
