// The theme operations of the main window.
#include <QLabel>

#include "app.h"
#include "guarded.h"
#include "recent_panel.h"
#include "roundbtn.h"
#include "top_bar.h"

void MediaPlayerApp::_apply_theme() {
    const bool dark = state_store_.theme() == "dark";
    // Keeps the address of the returned palette, so that must outlive this call; the steps below
    // dereference it.
    colors_ = &theme::apply(this, style(), QString::fromStdString(state_store_.theme()));
    if (!_round_elems.empty()) {
        // On failure the style stays flat; nothing to report.
        guarded([&] { roundbtn::apply_layout(style(), _round_elems.at(dark ? "dark" : "light"), *colors_); });
    }
    QPalette pal = theme::qpalette(*colors_);
    theme::set_all_groups(pal, QPalette::Window, colors_->heading_bg);
    theme::set_all_groups(pal, QPalette::WindowText, colors_->fg);
    status_label_->setPalette(pal);
    // A QLabel does not fill its background by default, so the Window colour set above would not
    // show.
    status_label_->setAutoFillBackground(true);
    recent_panel_->apply_palette(*colors_);
    _topbar->set_theme(dark);
}

void MediaPlayerApp::_toggle_theme() {
    // Stored first, since _apply_theme reads the theme back; any value but "dark" becomes "dark".
    state_store_.set_theme(state_store_.theme() == "dark" ? "light" : "dark");
    _apply_theme();
}
