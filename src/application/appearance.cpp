// The theme operations of the main window, and what a screen reader needs.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTreeView>
#include <memory>

#include "app.h"
#include "roundbtn.h"

namespace {

// The toolkit's own colours, for the pop-up menu in both themes.
QPalette fusion_palette() {
    static const QPalette pal = [] {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette p = fusion ? fusion->standardPalette() : QPalette();
        // Mark every role as set, so the application palette never reaches it.
        for (int g = 0; g < QPalette::NColorGroups; ++g)
            for (int r = 0; r < QPalette::NColorRoles; ++r) {
                const auto group = static_cast<QPalette::ColorGroup>(g);
                const auto role = static_cast<QPalette::ColorRole>(r);
                p.setBrush(group, role, p.brush(group, role));
            }
        return p;
    }();
    return pal;
}

void paint_background(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        pal.setColor(g, QPalette::Window, c);
    w->setPalette(pal);
    w->setAutoFillBackground(true);
}

void paint_canvas(QScrollArea* canvas, const QColor& bg) {
    if (!canvas) return;
    paint_background(canvas, bg);
    paint_background(canvas->viewport(), bg);
}

}  // namespace

void MediaPlayerApp::_apply_theme() {
    const bool dark = state_store.theme == "dark";
    colors = &theme::apply(this, style, QString::fromStdString(state_store.theme));
    if (!_round_elems.empty()) {
        try {
            roundbtn::apply_layout(style, _round_elems.at(dark ? "dark" : "light"), *colors);
        } catch (...) {
            // The style stays flat; nothing to report.
        }
    }
    if (status_label) {
        QPalette pal = theme::qpalette(*colors);
        for (auto g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            pal.setColor(g, QPalette::Window, colors->heading_bg);
            pal.setColor(g, QPalette::WindowText, colors->fg);
        }
        status_label->setPalette(pal);
        status_label->setAutoFillBackground(true);
    }
    paint_canvas(ep_canvas, colors->bg);
    paint_canvas(fold_canvas, colors->bg);
    if (theme_btn) {
        // The button names the theme a click switches to.
        theme_btn->setText(dark ? QStringLiteral("☀  Light") : QStringLiteral("🌙  Dark"));
        const QString words =
            dark ? QStringLiteral("Switch to the light theme") : QStringLiteral("Switch to the dark theme");
        theme_btn->setToolTip(words);
        theme_btn->setAccessibleName(words);
    }
    if (menu) menu->setPalette(fusion_palette());
}

void MediaPlayerApp::_toggle_theme() {
    state_store.theme = state_store.theme == "dark" ? "light" : "dark";
    state_store.save();
    _apply_theme();
}

void MediaPlayerApp::_set_accessibility() {
    auto name = [](QWidget* w, const QString& text) {
        if (w) w->setAccessibleName(text);
    };
    auto words = [](QWidget* w, const QString& text) {
        if (!w) return;
        w->setAccessibleName(text);
        w->setToolTip(text);
    };
    words(info_btn, QStringLiteral("About Kinoloom"));
    words(search_clear_btn, QStringLiteral("Clear search"));
    // The theme button's words follow the theme (_apply_theme).
    name(add_btn, QStringLiteral("Add Folder"));
    name(remove_btn, QStringLiteral("Remove folder from library"));
    name(search_var, QStringLiteral("Search folders"));
    name(tree, QStringLiteral("Library"));
    name(clear_btn, QStringLiteral("Clear Recently Watched"));
    name(recent_nb, QStringLiteral("Recently Watched"));
    name(ep_canvas, QStringLiteral("Episodes"));
    name(fold_canvas, QStringLiteral("Shows & Seasons"));
    name(status_label, QStringLiteral("Status"));
    name(_logo_label, QStringLiteral("Kinoloom logo"));
    name(paned, QStringLiteral("Library and Recently Watched"));

    // Top to bottom, left to right within a row; the rows of the panel
    // follow the notebook in their own order.
    QWidget* order[] = {info_btn,         theme_btn, add_btn,   remove_btn, search_var,
                        search_clear_btn, tree,      clear_btn, recent_nb};
    QWidget* prev = nullptr;
    for (QWidget* w : order) {
        if (!w) continue;
        if (prev) setTabOrder(prev, w);
        prev = w;
    }
}
