// The inner frame of the Shows & Seasons tab. It is as tall as all its rows,
// but makes row widgets only for the rows its scroll area can show (and a
// screenful more), and moves them to other rows as the view scrolls. What a
// row shows is read from the disk the first time the row is shown or a
// screen reader asks, and kept until the next rebuild. Screen readers see
// every row, built or not.
#pragma once

#include <QAccessible>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "library.h"

class ClickableLabel;
class FolderIcons;
class QLabel;
class QScrollArea;

// A row frame of either tab, and its name label: cut off at the right when
// too long, with a pointing hand.
QWidget* make_panel_row(QWidget* parent);
ClickableLabel* make_name_label(QWidget* row, const QString& text);

class FolderRows : public QWidget {
public:
    struct Hooks {
        std::function<void(const std::string& path)> reveal;
        std::function<void(QLabel* image)> set_picture;  // from the image's "complete" property
        std::function<void(QWidget* w)> wheelbind;
    };

    FolderRows(QScrollArea* canvas, FolderIcons& icons, Hooks hooks);
    ~FolderRows() override;

    // A rebuild: the old row widgets are disposed of, the rows are these folders.
    void set_folders(std::vector<std::string> paths);
    void clear_folders() { set_folders({}); }
    int count() const { return static_cast<int>(paths_.size()); }
    const std::string& path(int row) const { return paths_[static_cast<std::size_t>(row)]; }

    // The row widgets now built, top to bottom, and the row each one shows.
    std::vector<QWidget*> built_rows() const;
    int row_of(const QWidget* row) const;
    int row_height() const { return row_height_; }

    // What a row shows, computed on first use.
    QString label(int row);
    bool complete(int row);
    QString status(int row);       // the image's words: "being watched", …
    QString description(int row);  // "being watched, 3 of 8 watched"
    QString progress(int row);     // the tooltip: "3 of 8 watched"

    // Screen readers: the interface of a row (part -1), its image (0) or its name (1).
    QAccessibleInterface* accessible_part(int row, int part);
    QRect row_rect(int row) const { return {0, row * row_height_, width(), row_height_}; }
    QWidget* built(int row) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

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
    };

    void place();
    Row make_row();
    void bind(Row& row, int index);
    void measure();
    void drop_accessibles();

    QScrollArea* canvas_;
    FolderIcons& icons_;
    Hooks hooks_;
    std::vector<std::string> paths_;
    std::vector<Facts> facts_;
    std::vector<Row> rows_;
    std::unordered_map<int, QAccessible::Id> accessibles_;  // by row * 3 + part + 1, once asked for
    int row_height_ = 1;
    bool placing_ = false;
};
