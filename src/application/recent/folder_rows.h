// The inner frame of the Shows & Seasons tab. It is as tall as all its rows,
// but makes row widgets only for the rows its scroll area shows, and moves
// them to other rows as the view scrolls. What a row shows is read from the
// disk the first time the row is shown or asked for (by a tooltip or a screen
// reader), and kept until the next rebuild or reread. Folders that do not
// exist get no row: those above the rows shown are left out at once, the
// others in slices when the event loop is idle. Screen readers see every row,
// built or not.
#pragma once

#include <QAccessible>
#include <QIcon>
#include <QWidget>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library.h"

class ClickableLabel;
class FolderIcons;
class QLabel;
class QScrollArea;

// A row frame of either tab. Its list has the keyboard focus while one of
// its rows is current; that row shows a ring in the accent colour.
class PanelRow : public QWidget {
public:
    explicit PanelRow(QWidget* parent);
    void set_ring(bool on);
    bool ring() const { return ring_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool ring_ = false;
};

// A row frame, and its name label: cut off at the right when too long, with
// "…" where it is cut, and a pointing hand.
PanelRow* make_panel_row(QWidget* parent);
ClickableLabel* make_name_label(QWidget* row, const QString& text);

// The rows of a tab by keyboard: Up, Down, Home, End, Page Up and Page Down
// move the current row of a list that has the focus. Gives the row to make
// current, or -1 when the key is none of these.
int moved_row(int key, int current, int count, int page);

class FolderRows : public QWidget {
    Q_OBJECT
public:
    // The images of the rows: the check, and the yellow eye.
    FolderRows(QScrollArea* canvas, FolderIcons& icons, const QIcon& watched, const QIcon& watching);
    ~FolderRows() override;

    // A rebuild: the old row widgets are disposed of, the rows are those of
    // these folders that exist, in this order.
    void set_folders(std::vector<std::string> paths);
    void clear_folders() { set_folders({}); }
    // The same folders read again after a change on the disk; false when
    // nothing shown changed, and then nothing moves. Otherwise the rows in
    // view are made again, with the first row shown still first (or, when
    // its folder is gone, the nearest row that stayed). Other folders, in
    // another order, are a rebuild.
    bool reread(const std::vector<std::string>& paths);
    // Rows, counting the folders not yet found to exist.
    int count() const { return static_cast<int>(paths_.size()); }
    // Whether any row is left once the first existing folder is found.
    bool empty();
    // The rows once every folder has been tested.
    int exact_count();
    // The folder of a row, found to exist.
    const std::string& path(int row);

    // The row the keyboard is on (-1: none, the list is empty); Up, Down
    // and the other moving keys change it, Return reveals it.
    int current() const { return current_; }
    void set_current(int row);
    // What Return and a screen reader's press do to a row: reveal its folder.
    void activate(int row);

    // The row widgets now built, top to bottom, and the row each one shows;
    // while the tab is hidden they are built when first asked for.
    std::vector<QWidget*> built_rows();
    int row_of(const QWidget* row) const;
    int row_height() const { return row_height_; }

    // What a row shows, computed on first use.
    QString label(int row);
    // None while the counts are not known.
    std::optional<bool> complete(int row);
    QString status(int row);       // the image's words: "being watched", …
    QString description(int row);  // "being watched, 3 of 8 watched"
    QString progress(int row);     // the tooltip: "3 of 8 watched"

    // Screen readers: the interface of a row (part -1), its image (0) or its name (1).
    QAccessibleInterface* accessible_part(int row, int part);
    QRect row_rect(int row) const { return {0, row * row_height_, width(), row_height_}; }
    QWidget* built(int row) const;
    // The row images made again for the density of the screen now shown on.
    void refresh_pictures();

signals:
    void reveal_requested(const std::string& path);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Row {
        QWidget* frame = nullptr;
        ClickableLabel* image = nullptr;
        ClickableLabel* name = nullptr;
        int index = -1;  // -1: free for another row
    };
    struct Facts {
        std::optional<QString> label;
        std::optional<bool> complete;
        std::optional<library::Progress> progress;
        bool unreadable = false;  // its count could not read all of it
    };

    // Gives the rows in view their widgets; while the view is hidden, only
    // when forced (it is then placed when shown).
    void place(bool force = false);
    Row make_row();
    void bind(Row& row, int index);
    void measure();
    void drop_accessibles();
    // Counts that came late: the rows of those folders show them.
    void counts_known(const std::vector<std::string>& folders);
    // A label that came late.
    void labelled(const std::string& path, const std::string& text);
    class Walk;
    // A row, and the row it was before a reread.
    struct Moved {
        int row = -1;
        int was = -1;
    };
    // Tests every folder again from the top, through row `held` and the
    // `view` rows below the one shown first (row `first`, -1: none): the row
    // to show first then, and whether any row left or came.
    std::pair<Moved, bool> test_again(int first, int view, int held);
    // Whether the rows in view, read again, show what they showed.
    bool shows_as_before(const std::vector<Facts>& before);
    // Tests the folders in order, up to and with row `upto`: the gone ones
    // are left out, those back again let in.
    void check_until(int upto);
    void check_slice();
    void check_later();
    // Whether a stored folder is there. Tested off the GUI thread; an answer
    // that comes late leaves the row as it was (shown when listed) until it
    // is in, and then reads the rows again.
    bool exists(const std::string& folder, bool listed);
    // reread() with the answers taken since the last rebuild kept.
    bool reread_tested();
    // The height the rows in view fill.
    int page_height() const;
    void set_picture(QLabel* image) const;  // from the image's "complete" property
    // The current row kept among the rows, its ring drawn, and a screen
    // reader told when it moved while the list has the focus.
    void show_current(bool announce);

    QScrollArea* canvas_;
    FolderIcons& icons_;
    QIcon icon_watched_;  // both renditions, shared with every row that shows one
    QIcon icon_watching_;
    std::vector<std::string> stored_;  // as set, gone folders too
    std::size_t stored_checked_ = 0;   // of them, tested since the last rebuild or reread
    // The rows: those tested, then those still to be tested again (the rows
    // known before a reread), then the untested rest of stored_.
    std::vector<std::string> paths_;
    std::vector<Facts> facts_;
    std::unordered_set<std::string> labelling_;  // folders whose label is being read
    std::vector<Row> rows_;
    std::unordered_map<int, QAccessible::Id> accessibles_;  // by row * 3 + part + 1, once asked for
    std::size_t checked_ = 0;                               // the rows above this one are tested
    bool slice_pending_ = false;
    // Existence answers since the last rebuild or reread asked from outside,
    // the last ones known, and the folders whose test is out.
    std::unordered_map<std::string, bool> exists_now_;
    std::unordered_map<std::string, bool> exists_known_;
    std::unordered_set<std::string> exists_asked_;
    int row_height_ = 1;
    bool placing_ = false;
    int current_ = -1;
};
