// Reading the Recently Watched tabs back: the rows a rebuild left in a tab,
// and whether a rebuild happened at all (old row widgets replaced). Shows &
// Seasons has widgets only for the rows in view (a screenful at least).
#pragma once

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <vector>

#include "folder_rows.h"

// The widgets of a tab's inner frame, top to bottom: the rows built or the empty-state label.
inline std::vector<QWidget*> panel_rows(QWidget* inner) {
    if (auto* rows = dynamic_cast<FolderRows*>(inner); rows && rows->count() > 0) return rows->built_rows();
    std::vector<QWidget*> out;
    QLayout* layout = inner->layout();
    for (int i = 0; i < layout->count(); ++i)
        if (QWidget* w = layout->itemAt(i)->widget()) out.push_back(w);
    return out;
}

// True when none of the widgets in `before` is still a row of the tab.
inline bool rebuilt_since(QWidget* inner, const std::vector<QWidget*>& before) {
    const std::vector<QWidget*> now = panel_rows(inner);
    return std::none_of(before.begin(), before.end(),
                        [&](QWidget* w) { return std::find(now.begin(), now.end(), w) != now.end(); });
}

// The name label of a row: the one whose text is not empty (a row's icon has none).
inline QLabel* row_label(QWidget* row) {
    for (QLabel* l : row->findChildren<QLabel*>())
        if (!l->text().isEmpty()) return l;
    return nullptr;
}

inline QLabel* row_icon(QWidget* row) {
    for (QLabel* l : row->findChildren<QLabel*>())
        if (l->text().isEmpty()) return l;
    return nullptr;
}

inline QPushButton* row_button(QWidget* row) { return row->findChild<QPushButton*>(); }
