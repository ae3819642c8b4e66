// Reading the Recently Watched tabs back: the rows a rebuild left in a tab,
// and whether a rebuild happened at all (old row widgets replaced).
#pragma once

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <vector>

// The widgets of a tab's inner frame, top to bottom: rows or the empty-state label.
inline std::vector<QWidget*> panel_rows(QWidget* inner) {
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
