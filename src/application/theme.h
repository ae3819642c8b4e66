// The light and dark palettes and how they reach every widget.
#pragma once

#include <QColor>
#include <QString>

class QApplication;
class QWidget;

namespace theme {

struct Palette {
    const char* name;  // "light" or "dark"
    QColor bg, fg, field, tree_bg, tree_fg, sel_bg, sel_fg, btn_bg, btn_active, btn_pressed,
        btn_border, btn_disabled_bg, btn_disabled_border, heading_bg, muted, trough;
};

extern const Palette LIGHT;
extern const Palette DARK;

// DARK only for exactly "dark".
const Palette& palette(const QString& name);

}  // namespace theme

class QMainWindow;
class QStyle;

namespace theme {

// The style every widget uses: Qt's Fusion (so every colour takes effect on
// every platform) under our proxy, which draws the flat and rounded buttons.
// Set on the whole application.
QStyle* create_style();

// Pushes the palette of `name` into the style and the root window and
// returns it.
const Palette& apply(QMainWindow* root, QStyle* style, const QString& name);

}  // namespace theme
